#include "mainwindow.h"

#include "cserialportinfo.h"
#include "flashstate.h"
#include "form/ui_mainwindow.h"
#include "labelfit.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>
#include <cstring>

namespace {

constexpr char kLogStyle[] = "QPlainTextEdit {background-color: darkgrey; color: white;}";

// Laying out and painting the Receive log is nearly all that received text
// costs, so a talkative chip gets one refresh per interval however many texts
// came; five a second still reads as live.
constexpr std::chrono::milliseconds kReceiveRefresh { 200 };

QString portNameText(const SerialPortInfo &info)
{
    const void *nul = std::memchr(info.portName, '\0', sizeof info.portName);
    const auto length = nul ? static_cast<const char *>(nul) - info.portName
                            : static_cast<std::ptrdiff_t>(sizeof info.portName);
    return QString::fromLocal8Bit(info.portName, length);
}

} // namespace

MainWindow::MainWindow(QWidget *parent) : QMainWindow(parent), ui(new Ui_MainWindow)
{
    ui->setupUi(this);
    connect(this, &MainWindow::emitUpdateReceive, this, &MainWindow::OnUpdateReceive,
            Qt::QueuedConnection);
    receiveRefresh.setSingleShot(true);
    connect(&receiveRefresh, &QTimer::timeout, this, &MainWindow::showPendingReceive);
    sinceReceiveShown.start();
    ui->pushButtonOpen->setText(tr("Open Port"));
    setWindowTitle("Kestrane Flasher 1.0 for KZ73c");

    const std::vector<SerialPortInfo> ports = CSerialPortInfo::availablePortInfos();
    for (std::size_t i = 0; i < ports.size(); ++i)
        ui->comboBoxPortName->insertItem(static_cast<int>(i), portNameText(ports[i]));

    serialPort.connectReadEvent(this);

    ui->comboBoxBaudrate->setCurrentText("115200");
    ui->comboBoxDataBit->setCurrentText("8");

    for (QPlainTextEdit *log : { ui->plainTextEditSend, ui->plainTextEditReceive }) {
        log->setStyleSheet(kLogStyle);
        log->setBackgroundVisible(false);
    }

    formMinimum = minimumSize();
    makeRoomForLargerText();
}

MainWindow::~MainWindow()
{
    // Ends the reading thread, so no onReadEvent runs against a half-destroyed window.
    if (serialPort.isOpen())
        serialPort.close();
    delete ui;
}

// A fast line queues texts faster than the log can lay them out one at a time,
// and the window would stop repainting; the texts queued meanwhile go into the
// log together, each on its own line. A text after a quiet spell shows at once.
void MainWindow::OnUpdateReceive(QString str)
{
    pendingReceive.append(str);
    if (receiveRefresh.isActive())
        return;
    const std::chrono::milliseconds shownAgo(sinceReceiveShown.elapsed());
    receiveRefresh.start(std::max(kReceiveRefresh - shownAgo, std::chrono::milliseconds(0)));
}

void MainWindow::showPendingReceive()
{
    if (pendingReceive.isEmpty())
        return;
    const QString text = pendingReceive.join('\n');
    pendingReceive.clear();
    dropOldestReceived(text);
    ui->plainTextEditReceive->moveCursor(QTextCursor::End, QTextCursor::MoveAnchor);
    ui->plainTextEditReceive->appendPlainText(text);
    sinceReceiveShown.restart();
    const std::uint32_t blocks = fullpacketUi.load();
    if (blocks == 0)
        return;
    // Out-of-range values (past the last block) are ignored by QProgressBar.
    ui->progressBar->setValue(static_cast<int>(currentpacket.load() * 100u / blocks));
}

// The log keeps its limit by walking a cursor over the lines it drops, which
// lays out each of them first, and laying out is what a line costs. So the
// lines that appending text would push out go before it, as one selection,
// all but the last: dropping that one, the log also compacts its text.
void MainWindow::dropOldestReceived(const QString &text)
{
    QTextDocument *const log = ui->plainTextEditReceive->document();
    const int limit = log->maximumBlockCount();
    if (limit <= 0)
        return;
    // appendPlainText() starts a line, unless the log is empty, and another at
    // each line break, where CR LF is one.
    int adding = log->isEmpty() ? 0 : 1;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == '\r' && i + 1 < text.size() && text.at(i + 1) == '\n')
            ++i;
        adding += c == '\n' || c == '\r' || c == QChar::ParagraphSeparator;
    }
    const int dropping = std::min(log->blockCount() + adding - limit, log->blockCount()) - 1;
    if (dropping <= 0)
        return;
    QTextCursor cursor(log);
    // In an edit block the cursor lays out nothing as it moves.
    cursor.beginEditBlock();
    cursor.setPosition(log->findBlockByNumber(dropping).position(), QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    cursor.endEditBlock();
}

void MainWindow::on_pushButtonClear_clicked()
{
    ui->plainTextEditSend->clear();
    pendingReceive.clear();
    ui->plainTextEditReceive->clear();
    ui->progressBar->setValue(0);
    setWholeText(ui->label_FileSize, "File size:");
    ui->label_TotalBlocks->setText("Total memory blocks:");
    ui->label_CurrenBlock->setText("Current memory block:");
    ui->label_Action->setText("Action:");
    QCoreApplication::processEvents();
}

void MainWindow::on_actionAbout_triggered()
{
    QMessageBox::about(this, tr("Kestrane Flasher"),
                       tr("The <b>Flash utility for KZ73c printer controller chips. V1.0</b> "
                          "Copyright &copy; 2026 Kestrane. All rights reserved."));
}

void MainWindow::on_actionAbout_Qt_triggered() { QMessageBox::aboutQt(this, QString()); }

void MainWindow::appendSendLog(const QString &text)
{
    onGuiThread([this, text] { ui->plainTextEditSend->appendPlainText(text); });
}

void MainWindow::announce(const QString &text)
{
    onGuiThread([this, text] {
        ui->plainTextEditSend->appendPlainText(text);
        ui->label_Action->setText(text);
    });
}

void MainWindow::setButtonsEnabled(bool enabled)
{
    onGuiThread([this, enabled] {
        for (QPushButton *button : { ui->pushButtonSend, ui->pushButtonLoadFirmware,
                                     ui->pushButtonReset, ui->pushButtonOpen, ui->pushButtonClear })
            button->setEnabled(enabled);
    });
}
