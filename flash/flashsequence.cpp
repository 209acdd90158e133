#include "mainwindow.h"

#include "flashstate.h"
#include "form/ui_mainwindow.h"
#include "frames.h"
#include "pause.h"
#include "receivedtext.h"
#include "serialporterror.h"
#include "statustext.h"

#include <QDebug>
#include <QMessageBox>

#include <climits>
#include <vector>

namespace {

constexpr unsigned char kBootModeRequest[] = { 0x10, 0x66 };

// The bootloader has no flow control: these pauses are all the pacing it gets.
constexpr unsigned int kPauseAfterBootModeRequestUs = 5000;
constexpr unsigned int kPauseAfterReadyUs = 1000000;
constexpr unsigned int kPauseAfterFirstFrameUs = 100000;
constexpr unsigned int kPauseAfterBlockUs = 300000;
constexpr unsigned int kPauseAfterLastBlockUs = 5000;
constexpr unsigned int kPauseAfterCommandUs = 5000;

// A run whose line is gone or whose message did not go out would wait forever.
constexpr char kLineLostText[] = "Connection lost, run stopped (code %d: %s)";
constexpr char kWriteFailedText[] = "Write failed, run stopped (code %d: %s)";
constexpr char kLineLostIdleText[] = "Connection lost (code %d: %s)";
constexpr char kWriteFailedIdleText[] = "Write failed (code %d: %s)";
// The chip ends every run with this acknowledgement, also one it ends early,
// and classification checks no CRC: a run that has not done its work must not
// pass for a flashed chip.
constexpr char kLeftEarlyFlashText[]
    = "Chip left boot mode early: flashing incomplete (block %u of %u)";
constexpr char kLeftEarlyResetText[] = "Chip left boot mode early: factory reset not done";
constexpr char kPredatesText[] = "Ignored ACK (%d): it came in before the last message went out";

// How long the line must be quiet before a held reply beginning is shown as
// text: at 300 baud with 12 bits a character (40 ms), behind an adapter that
// adds up to 16 ms to any byte, a reply's bytes come at most 56 ms apart;
// 150 ms is well past that and leaves 100 ms of the quarter second in which a
// technician expects to see the text.
constexpr unsigned int kReplyWaitMs = 150;

// Every block acknowledged and then the image's end, or the factory reset: a
// chip that answers a command by leaving boot mode has not said that it did
// what the command asked.
bool runDone()
{
    if (reset)
        return resetAcknowledged;
    return acknowledgedBlocks == fullpacketUi && imageEndAcknowledged;
}

QString bootModeLeftText()
{
    if (runDone())
        return "Flashing completed.";
    if (reset)
        return kLeftEarlyResetText;
    return statusText(kLeftEarlyFlashText, acknowledgedBlocks.load(), fullpacketUi.load());
}

// During a run every reply takes its own steps. Outside one only 34 and 36
// do, so that a chip left in boot mode is still told to leave it; the others
// would act on a job that is not there: the image may be half read, or gone
// with the run before.
bool takesItsOwnSteps(int code)
{
    return running || code == kCodeImageEnded || code == kCodeFactoryReset;
}

} // namespace

void MainWindow::onReadEvent(const char *, unsigned int readBufferLen)
{
    if (readBufferLen == 0)
        return;
    const int size = static_cast<int>(std::min<unsigned int>(readBufferLen, INT_MAX));
    std::vector<char> chunk(static_cast<std::size_t>(size));
    const int count = serialPort.readData(chunk.data(), size);
    if (count <= 0)
        return;
    handlePieces(receiveLexer.feed(chunk.data(), count));
}

void MainWindow::onReadQuiet(const char *) { handlePieces(receiveLexer.expire()); }

void MainWindow::handlePieces(const ReceiveLexer::Pieces &pieces)
{
    for (const ReceiveLexer::Piece &piece : pieces) {
        // Closing waits for this handler, and one read may hold many replies,
        // each with its pause.
        if (serialPort.stopRequested())
            return;
        handlePiece(piece);
    }
    if (receiveLexer.waiting())
        serialPort.requestQuietCall(kReplyWaitMs);
}

void MainWindow::handlePiece(const ReceiveLexer::Piece &piece)
{
    switch (piece.kind) {
    case ReceiveLexer::Piece::Text:
        emit emitUpdateReceive(receivedText(piece.bytes.constData(), int(piece.bytes.size())));
        break;
    case ReceiveLexer::Piece::Reply:
        handleReply(piece.code, piece.at);
        break;
    case ReceiveLexer::Piece::Tail:
        break;
    }
}

// The bootloader answers one message at a time, and its replies carry nothing
// that says which: only one that came in after the last message went out can
// be that message's answer.
void MainWindow::handleReply(int code, std::uint64_t at)
{
    const CSerialPort::WriteMark last = serialPort.lastWrite();
    if (at < last.received) {
        emit emitUpdateReceive(QString("ACK (%1)").arg(code));
        appendSendLog(statusText(kPredatesText, code));
        return;
    }
    step = { runNumber.load(), last.sequence };
    if (!takesItsOwnSteps(code)) {
        handleOutsideRun(code);
        return;
    }
    switch (code) {
    case kCodeReady:
        handleReady();
        break;
    case kCodeBlockWritten:
        handleBlockWritten();
        break;
    case kCodeImageEnded:
        handleImageEnded();
        break;
    case kCodeLeaveBootMode:
        handleBootModeLeft();
        break;
    case kCodeFactoryReset:
        handleResetDone();
        break;
    }
}

void MainWindow::handleReady()
{
    emit emitUpdateReceive("ACK (32)");
    if (!pause(kPauseAfterReadyUs))
        return;
    announce("Bootloader ready to receive...");
    if (reset) {
        announce("Sending factory reset...");
        if (!sendCommand(kCodeFactoryReset))
            return;
        resetSent = true;
    } else {
        if (!buffer.held() || fullpacketUi == 0) {
            ignoreAcknowledgement(kCodeReady);
            return;
        }
        currentpacket = 1;
        acknowledgedBlocks = 0;
        imageEndSent = false;
        imageEndAcknowledged = false;
        if (!sendBlock(1))
            return;
    }
    pause(kPauseAfterFirstFrameUs);
}

void MainWindow::handleBlockWritten()
{
    emit emitUpdateReceive("ACK (33)");
    const std::uint32_t n = currentpacket;
    const std::uint32_t blocks = fullpacketUi;
    // A stray acknowledgement must never send a block the image does not hold.
    if (reset || !buffer.held() || n == 0 || n > blocks) {
        ignoreAcknowledgement(kCodeBlockWritten);
        return;
    }
    acknowledgedBlocks = n;

    const QString written = QString("Written memory block: %1").arg(n);
    onGuiThread([this, written] { ui->label_CurrenBlock->setText(written); });
    emit emitUpdateReceive(written);

    if (n == blocks) {
        announce("Last package completed...");
        if (!sendCommand(kCodeImageEnded))
            return;
        imageEndSent = true;
        pause(kPauseAfterCommandUs);
        return;
    }

    currentpacket = n + 1;
    const QString next = QString("Next memory block: %1").arg(n + 1);
    emit emitUpdateReceive(next);
    onGuiThread([this, next] { ui->label_Action->setText(next); });

    if (!sendBlock(static_cast<unsigned short>(currentpacket & 0xFFFF)))
        return;
    pause(n + 1 == blocks ? kPauseAfterLastBlockUs : kPauseAfterBlockUs);
}

void MainWindow::handleImageEnded()
{
    emit emitUpdateReceive("ACK (34)");
    if (running && !reset && imageEndSent)
        imageEndAcknowledged = true;
    announce("Exiting boot mode...");
    if (sendCommand(kCodeLeaveBootMode))
        pause(kPauseAfterCommandUs);
}

void MainWindow::handleBootModeLeft()
{
    emit emitUpdateReceive("ACK (35)");
    endRun(bootModeLeftText());
}

void MainWindow::handleResetDone()
{
    emit emitUpdateReceive("ACK (36)");
    if (running && reset && resetSent)
        resetAcknowledged = true;
    announce("ACK factory reset...");
    if (sendCommand(kCodeLeaveBootMode))
        pause(kPauseAfterCommandUs);
}

void MainWindow::handleOutsideRun(int code)
{
    emit emitUpdateReceive(QString("ACK (%1)").arg(code));
    if (code != kCodeLeaveBootMode)
        ignoreAcknowledgement(code);
}

void MainWindow::ignoreAcknowledgement(int code)
{
    appendSendLog(statusText("Ignored ACK (%d): no firmware block to send", code));
}

// After every pause: the step goes on only if no close ended the pause, in the
// run it began in (or in the time between runs), while the message it answers
// is still the last one written. A run that the GUI thread ends because its
// boot-mode request failed leaves that request the last write.
bool MainWindow::pause(unsigned int microseconds)
{
    return pauseMicroseconds(serialPort, microseconds) && runNumber == step.run
        && serialPort.lastWrite().sequence == step.answering;
}

bool MainWindow::sendCommand(unsigned short code)
{
    prepareCommand(code);
    return writeAnswer(compack, kCommandFrameSize);
}

bool MainWindow::sendBlock(unsigned short n)
{
    if (preparePackage(n) != 0)
        return false;
    if (n != fullpacketUi)
        return writeAnswer(flashpack, kBlockFrameSize);
    const bool written = writeAnswer(lastpack.get(), lastpacket + kFrameOverhead);
    lastpack.reset();
    return written;
}

// The GUI thread writes too: a Flash's boot-mode request may have gone out
// since the reply this step answers was decided.
bool MainWindow::writeAnswer(const void *data, int size)
{
    const int written = serialPort.writeDataAfter(step.answering, data, size);
    if (written < 0)
        failWrite();
    return written > 0;
}

bool MainWindow::writeOrEndRun(const void *data, int size)
{
    if (serialPort.writeData(data, size) >= 0)
        return true;
    failWrite();
    return false;
}

void MainWindow::failWrite()
{
    // The reading thread may fail a write of its own meanwhile: code and
    // text come from one reading.
    const char *message = nullptr;
    const int code = serialPort.getLastError(&message);
    if (code == ErrorNotExist)
        loseLine(code, message);
    // A write cut short by Close Port outside a run is no news.
    else if (!endRun(statusText(kWriteFailedText, code, message)) && code != ErrorNotOpen)
        appendSendLog(statusText(kWriteFailedIdleText, code, message));
}

void MainWindow::onLineLost(const char *, int errorCode, const char *errorMessage)
{
    loseLine(errorCode, errorMessage);
}

// The port is closed at once: an open descriptor on a vanished adapter keeps
// its device name taken, and the adapter, plugged back in, would come back
// under a name the port list does not have.
void MainWindow::loseLine(int errorCode, const char *errorMessage)
{
    const unsigned int lostOn = connectionNumber;
    const QString outsideRun = endRun(statusText(kLineLostText, errorCode, errorMessage))
        ? QString()
        : statusText(kLineLostIdleText, errorCode, errorMessage);
    onGuiThread([this, lostOn, outsideRun] {
        // Closed by hand, or opened anew, since the line was lost.
        if (lostOn != connectionNumber || !serialPort.isOpen())
            return;
        if (!outsideRun.isEmpty())
            ui->plainTextEditSend->appendPlainText(outsideRun);
        closePort();
    });
}

// Either thread may get here first, and only the first ends the run; true
// for that one. The job is cleared before the buttons come back, so a new
// Flash never meets this run's image. No cause: the caller has said why.
bool MainWindow::endRun(const QString &cause)
{
    if (!running.exchange(false))
        return false;
    ++runNumber;
    if (!cause.isEmpty())
        announce(cause);
    reset = false;
    buffer.release();
    setButtonsEnabled(true);
    return true;
}

bool MainWindow::portOpenOrTell()
{
    if (serialPort.isOpen())
        return true;
    QMessageBox::information(this, tr("Information"), tr("Please open serial port first!"),
                             QMessageBox::Ok);
    qDebug().noquote() << tr("Please open serial port first");
    return false;
}

void MainWindow::on_pushButtonSend_clicked()
{
    if (!portOpenOrTell())
        return;
    setButtonsEnabled(false);
    if (!reset) {
        announce("Reading...");
        QByteArray path = fileName.toLocal8Bit();
        if (readFile(path.data()) != 0) {
            announce("Firmware file read error");
            setButtonsEnabled(true);
            return;
        }
    }
    announce("Requesting boot mode...");
    // No block of this run is out yet: an acknowledgement 33 left over from
    // the run before must find none to count.
    currentpacket = 0;
    acknowledgedBlocks = 0;
    imageEndSent = false;
    imageEndAcknowledged = false;
    resetSent = false;
    resetAcknowledged = false;
    ++runNumber;
    running = true;
    if (writeOrEndRun(kBootModeRequest, sizeof kBootModeRequest))
        pauseMicroseconds(serialPort, kPauseAfterBootModeRequestUs);
}

void MainWindow::on_pushButtonReset_clicked()
{
    if (!portOpenOrTell())
        return;
    announce("Restoring factory settings...");
    reset = true;
    on_pushButtonSend_clicked();
}
