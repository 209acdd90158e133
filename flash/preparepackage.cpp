#include "mainwindow.h"
int MainWindow::preparePackage(unsigned short) { return 1; }
