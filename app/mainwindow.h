#pragma once

#include "cserialport.h"
#include "cserialportlistener.h"
#include "receivelexer.h"

#include <QElapsedTimer>
#include <QMainWindow>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <cstdint>
#include <utility>

class Ui_MainWindow;

class MainWindow : public QMainWindow, public CSerialPortListener
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    int preparePackage(unsigned short n);
    int readFile(char *path);
    // The receive handler proper, for one piece of the received stream: a
    // line of text, a reply by the code the lexer found in it, or a tail.
    void handlePiece(const ReceiveLexer::Piece &piece);

signals:
    void emitUpdateReceive(QString str);

protected:
    bool event(QEvent *event) override;

private slots:
    void onReadEvent(const char *portName, unsigned int readBufferLen) override;
    void OnUpdateReceive(QString str);
    void on_pushButtonOpen_clicked();
    void on_pushButtonSend_clicked();
    void on_pushButtonClear_clicked();
    void on_pushButtonLoadFirmware_clicked();
    void on_pushButtonReset_clicked();
    void on_actionAbout_triggered();
    void on_actionAbout_Qt_triggered();

private:
    // Widget work asked for on the reading thread is queued to the GUI thread
    // in the order asked; on the GUI thread it runs at once. Received texts
    // that are still waiting to be shown were emitted before it, so they go
    // into the log first.
    template<typename Work> void onGuiThread(Work work)
    {
        auto inOrder = [this, work = std::move(work)] {
            showPendingReceive();
            work();
        };
        if (QThread::currentThread() == thread())
            inOrder();
        else
            QMetaObject::invokeMethod(this, std::move(inOrder), Qt::QueuedConnection);
    }

    bool portOpenOrTell();
    void handleReply(int code, std::uint64_t at);
    void handleReady();
    void handleBlockWritten();
    void handleImageEnded();
    void handleBootModeLeft();
    void handleResetDone();
    void handleOutsideRun(int code);
    void ignoreAcknowledgement(int code);
    bool pause(unsigned int microseconds);
    bool sendCommand(unsigned short code);
    bool sendBlock(unsigned short n);
    bool writeAnswer(const void *data, int size);
    bool writeOrEndRun(const void *data, int size);
    void failWrite();
    void onReadQuiet(const char *portName) override;
    void handlePieces(const ReceiveLexer::Pieces &pieces);
    void onLineLost(const char *portName, int errorCode, const char *errorMessage) override;
    void loseLine(int errorCode, const char *errorMessage);
    bool endRun(const QString &cause = QString());
    void closePort();

    void makeRoomForLargerText();
    void fitToContents();

    void showPendingReceive();
    void dropOldestReceived(const QString &text);
    void appendSendLog(const QString &text);
    void announce(const QString &text);
    void setButtonsEnabled(bool enabled);

    Ui_MainWindow *ui;
    CSerialPort serialPort;
    // Counts the opens, so that a lost line closes only the connection it was lost on.
    std::atomic<unsigned int> connectionNumber { 0 };
    // The reading thread's, and the GUI thread's before each open.
    ReceiveLexer receiveLexer;
    // Changes when a run starts and when it ends, so that a step that began
    // in one run, or between runs, can tell that its time is over.
    std::atomic<unsigned int> runNumber { 0 };
    // The reply whose steps are being taken: the run it came in, and the write
    // it answers. The reading thread's.
    struct Step
    {
        unsigned int run = 0;
        std::uint64_t answering = 0;
    } step;
    QStringList pendingReceive; // GUI thread only
    QTimer receiveRefresh;
    QElapsedTimer sinceReceiveShown;
    QSize formMinimum;
};
