#include "mainwindow.h"
void MainWindow::onReadEvent(const char *, unsigned int) {}
void MainWindow::on_pushButtonSend_clicked() {}
void MainWindow::on_pushButtonReset_clicked() {}
