#include "mainwindow.h"

#include "form/ui_mainwindow.h"

#include <QDebug>
#include <QMessageBox>

namespace {

constexpr unsigned int kReceiveBufferSize = 4096;
// Report every chunk as soon as it is read.
constexpr unsigned int kReadIntervalTimeoutMs = 0;
constexpr unsigned char kFirmwareInfoRequest[] = { 0x10, 0x05 };

} // namespace

void MainWindow::on_pushButtonOpen_clicked()
{
    if (ui->pushButtonOpen->text() != tr("Open Port")) {
        closePort();
        return;
    }

    if (ui->comboBoxPortName->count() == 0) {
        QMessageBox::information(this, tr("Information"), tr("No avaiable ports"), QMessageBox::Ok);
        qDebug() << "No avaiable ports";
        return;
    }

    const QByteArray portName = ui->comboBoxPortName->currentText().toUtf8();
    serialPort.init(portName.constData(), ui->comboBoxBaudrate->currentText().toInt(),
                    static_cast<Parity>(ui->comboBoxParity->currentIndex()),
                    static_cast<DataBits>(ui->comboBoxDataBit->currentText().toInt()),
                    static_cast<StopBits>(ui->comboBoxStopBit->currentIndex()), FlowNone,
                    kReceiveBufferSize);
    serialPort.setReadIntervalTimeout(kReadIntervalTimeoutMs);
    // Bytes held from the last connection were never a reply on this one.
    receiveLexer.clear();

    // Counted before the reading thread starts: a line lost at once is lost
    // on this connection.
    ++connectionNumber;
    if (serialPort.open()) {
        ui->plainTextEditSend->appendPlainText("Port open ready to flash KZ73c...");
        ui->pushButtonOpen->setText(tr("Close Port"));
        writeOrEndRun(kFirmwareInfoRequest, sizeof kFirmwareInfoRequest);
        return;
    }

    const char *message = nullptr;
    const int code = serialPort.getLastError(&message);
    const QString text = tr("open port error")
        + QString("\n\ncode: %1\nmessage: %2")
              .arg(QString::number(code), QString::fromUtf8(message ? message : ""));
    QMessageBox::information(this, tr("Information"), text, QMessageBox::Ok);
    ui->pushButtonOpen->setText(tr("Open Port"));
    ui->plainTextEditSend->appendPlainText("Port closed...");
    qDebug() << code;
}

void MainWindow::closePort()
{
    serialPort.close();
    ui->plainTextEditSend->appendPlainText("Port closed...");
    ui->pushButtonOpen->setText(tr("Open Port"));
}
