#include "mainwindow.h"
void MainWindow::on_pushButtonLoadFirmware_clicked() {}
int MainWindow::readFile(char *) { return 1; }
