/*
 * Runs whole flash and factory-reset jobs through the window against a simulated bootloader, then
 * checks the messages that arrived, the texts shown and the job state left behind. A test usually
 * opens the port, loads an image, clicks a button and waits for the run to end; a script set
 * before the message concerned replaces the simulator's usual replies. A flash sends the boot-mode
 * request, the blocks, command 34 and command 35, each step released by the acknowledgement of the
 * one before, while a factory reset sends command 36 in place of the blocks and 34. Replies are
 * handled on a reading thread, so observers of a running job need atomics, a mutex or a wait.
 * Later tests inject early, stale or broken replies and close the window in the middle of a pause.
 */
#include "bootsim.h"
#include "dialogs.h"
#include "flashstate.h"
#include "frames.h"
#include "jobstate.h"
#include "mainwindow.h"
#include "pause.h"
#include "programtimes.h"
#include "ptypair.h"
#include "windowrig.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

using namespace std::chrono_literals;
using Kind = BootSim::Kind;
using Bytes = BootSim::Bytes;

namespace {

// The job state at each moment the watched button becomes enabled.
class EnableWatch : public QObject
{
public:
    // Whether an image was still held and a factory reset still marked when the button came back.
    struct Seen
    {
        bool image;
        bool reset;
    };
    QList<Seen> seen;

protected:
    // Qt delivers this event inside the setEnabled call, so the state recorded is that of the very
    // step that enabled the button. Returning false lets the button handle the event as usual.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // The event comes for disabling as well, hence the second test. The cast relies on the
        // filter being installed on widgets alone.
        if (event->type() == QEvent::EnabledChange && static_cast<QWidget *>(watched)->isEnabled())
            seen.append({ buffer.held(), reset.load() });
        return false;
    }
};

// When the simulator's reply to message index was out; the end of time for none.
BootSim::Clock::time_point replyWritten(const BootSim &sim, long index)
{
    BootSim::Clock::time_point at = BootSim::Clock::time_point::max();
    // There is no early exit, so when one message was answered in several writes, the time of the
    // last one counts.
    for (const BootSim::Written &w : sim.written()) {
        if (w.answering == index)
            at = w.at;
    }
    return at;
}

// Makes the first pause of one length on the reading thread far longer than
// any run, for as long as it lives.
class StretchedPause
{
public:
    // Far above the quarter of it, 5 seconds, that the closing test allows, so a close that waits
    // the pause out cannot pass.
    static constexpr int kStretchMs = 20000;
    // Static like s_length, because the hook is a plain function without an object. Two of these
    // objects must therefore not be alive together.
    static inline std::atomic<bool> entered { false };

    // The hook member is initialised before this body sets the length, so the object has to be
    // created before the port is opened and pauses can begin.
    explicit StretchedPause(unsigned int microseconds)
    {
        s_length = microseconds;
        entered = false;
    }

private:
    static bool pause(CSerialPort &port, unsigned int microseconds)
    {
        const bool readingThread = QThread::currentThread() != qApp->thread();
        // The exchange comes last, so a pause on another thread or of another length does not use
        // up the single stretch. After the first match, later pauses of the same length run
        // normally.
        if (readingThread && microseconds == s_length && !entered.exchange(true))
            microseconds = kStretchMs * 1000u;
        // The pause is still made by the program's own function, only with a longer time, so
        // whatever ends a normal pause early can end this one.
        return SeamHook<PauseCall>::original()(port, microseconds);
    }

    static inline std::atomic<unsigned int> s_length { 0 };
    const SeamHook<PauseCall> m_hook { pauseCall, pause };
};

} // namespace

// Makes Kind known to Qt's meta-type system, which addColumn and QFETCH need to carry it in a test
// table.
Q_DECLARE_METATYPE(BootSim::Kind)

class tst_Flash : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void flashesThreeBlocksInOrder();
    void reportsEachStepAfterWhatCausedIt();
    void flashesEveryImageSize_data();
    void flashesEveryImageSize();
    void factoryResetSendsResetThenLeavesBootMode();
    void factoryResetAfterFlashCompletes();
    void showsReceivedTextFiltered_data();
    void showsReceivedTextFiltered();
    void incompleteReadyIsTextAndTheRunWaits_data();
    void incompleteReadyIsTextAndTheRunWaits();
    void pacesFramesAsTheBootloaderNeeds();
    void asksToOpenThePortFirst_data();
    void asksToOpenThePortFirst();
    void unreadableFileEndsBeforeBootMode();
    void ignoresAcknowledgementsWithNoImage_data();
    void ignoresAcknowledgementsWithNoImage();
    void ignoresBlockAcknowledgementDuringFactoryReset();
    void secondRunLeftEarlyIsIncomplete_data();
    void secondRunLeftEarlyIsIncomplete();
    void earlyLeaveEndsTheRunAsIncomplete_data();
    void earlyLeaveEndsTheRunAsIncomplete();
    void endOfRunClearsTheJobBeforeFlashReturns_data();
    void endOfRunClearsTheJobBeforeFlashReturns();
    void ignoresStaleBlockNumberBeyondNewImage();
    void staleBlockAcknowledgementCompletesNoRun_data();
    void staleBlockAcknowledgementCompletesNoRun();
    void closingWindowWhileTextStreamsEndsPromptly();
    void closingEndsWhateverPauseIsRunning_data();
    void closingEndsWhateverPauseIsRunning();

private:
    std::unique_ptr<WindowRig> rig;
};

void tst_Flash::init() { rig = std::make_unique<WindowRig>(); }

void tst_Flash::cleanup()
{
    // Has to come before the rig is dropped, as it asks the rig about its window.
    QVERIFY(rig->onlyTheWindowIsVisible());
    rig.reset();
}

void tst_Flash::flashesThreeBlocksInOrder()
{
    // 600 bytes are two blocks of 256 and a last one of 88.
    const Bytes image = WindowRig::patternImage(600);
    const QString path = rig->writeImage(image);
    QVERIFY(rig->openPort());
    QVERIFY(rig->loadFirmware(path));
    rig->click("pushButtonSend");
    QVERIFY(rig->waitForRunEnd());

    QCOMPARE(rig->sim().kinds(),
             (std::vector<Kind> { Kind::FirmwareInfo, Kind::BootMode, Kind::Block, Kind::Block,
                                  Kind::LastBlock, Kind::Cmd34, Kind::Cmd35 }));
    QVERIFY2(rig->sim().errors().empty(), rig->sim().errorsText().c_str());
    QCOMPARE(rig->sim().image(), image);
    const std::vector<BootSim::Message> messages = rig->sim().messages();
    // A frame is 9 bytes longer than its data: 256 + 9 = 265 for a full block, and 88 + 9 = 97 for
    // the last.
    QCOMPARE(messages[2].bytes.size(), std::size_t(265));
    QCOMPARE(messages[3].bytes.size(), std::size_t(265));
    QCOMPARE(messages[4].bytes.size(), std::size_t(600 - 512 + 9));

    // Each acknowledged block is reported as written, and the next one is announced, except after
    // block 3, where command 34 follows.
    QCOMPARE(
        rig->receiveLines(),
        QStringList({ "ACK (32)", "ACK (33)", "Written memory block: 1", "Next memory block: 2",
                      "ACK (33)", "Written memory block: 2", "Next memory block: 3", "ACK (33)",
                      "Written memory block: 3", "ACK (34)", "ACK (35)" }));
    // The memory index is the byte offset of the block in the image: block 2 starts at 256, which
    // is 0x100, and block 3 at 512, which is 0x200.
    QCOMPARE(rig->sendLinesAfterOpen(),
             QStringList({ "Reading...", "File: " + path + " ", "Size: 600 Bytes",
                           "Blocks to transfer: 3", "Requesting boot mode...",
                           "Bootloader ready to receive...", "Memory index: 0x00000000",
                           "Memory index: 0x00000100", "Memory index: 0x00000200",
                           "Last package completed...", "Exiting boot mode...",
                           "Flashing completed." }));
    QCOMPARE(rig->child<QLabel>("label_CurrenBlock")->text(), QString("Written memory block: 3"));
    QCOMPARE(rig->child<QProgressBar>("progressBar")->value(), 100);
    QVERIFY(!buffer.held());
    QVERIFY(!lastpack);
}

// Each order holds inside one call, the reading thread's or a queued one on
// the GUI thread, so only an observer inside that call can see it.
void tst_Flash::reportsEachStepAfterWhatCausedIt()
{
    QVERIFY(rig->openPort());
    QVERIFY(rig->loadFirmware(rig->writeImage(WindowRig::patternImage(3 * 256))));
    std::mutex mutex;
    QStringList emitted; // each text with the block counter as it was emitted
    std::optional<QString> receivedAtEnd;
    // Declared after the variables the lambdas write to, so it is destroyed first and its
    // connections end before those variables go.
    const QObject observer;
    // The direct connection runs the lambda in the emitting thread, inside the emit, so the
    // counter is read as it was at that moment. A queued one would read it later, when it may have
    // moved on. The list is then shared between threads, hence the mutex.
    connect(
        &rig->window(), &MainWindow::emitUpdateReceive, &observer,
        [&](const QString &text) {
            const std::lock_guard<std::mutex> lock(mutex);
            emitted << QString("%1 @ %2").arg(text).arg(currentpacket.load());
        },
        Qt::DirectConnection);
    // This runs inside the change of the send log. It stores the last received line at the moment
    // the completion text first appears, which shows whether ACK (35) was displayed before it.
    connect(rig->child<QPlainTextEdit>("plainTextEditSend"), &QPlainTextEdit::textChanged,
            &observer, [&] {
                if (!receivedAtEnd && rig->sendLinesAfterOpen().last() == "Flashing completed.")
                    receivedAtEnd = rig->receiveLines().last();
            });
    rig->click("pushButtonSend");
    QVERIFY(rig->waitForRunEnd());

    QCOMPARE(receivedAtEnd.value_or("(never)"), QString("ACK (35)"));
    // The counter moves between the report of a written block and the announcement of the next: 1
    // at "Written memory block: 1", 2 at "Next memory block: 2". After the last block it stays at
    // 3.
    const std::lock_guard<std::mutex> lock(mutex);
    // Before block 1 the counter still holds what an earlier run left.
    QCOMPARE(
        emitted.mid(1),
        QStringList({ "ACK (33) @ 1", "Written memory block: 1 @ 1", "Next memory block: 2 @ 2",
                      "ACK (33) @ 2", "Written memory block: 2 @ 2", "Next memory block: 3 @ 3",
                      "ACK (33) @ 3", "Written memory block: 3 @ 3", "ACK (34) @ 3",
                      "ACK (35) @ 3" }));
}

void tst_Flash::flashesEveryImageSize_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<std::vector<Kind>>("blocks");
    QTest::addColumn<int>("lastFrameSize");

    // The final piece of the image always goes out as the last block, even when it is a full 256
    // bytes. So 256 bytes give no ordinary block, and 512 give one; an empty last frame never
    // follows.
    QTest::newRow("one byte") << 1 << std::vector<Kind> { Kind::LastBlock } << 10;
    QTest::newRow("one full block") << 256 << std::vector<Kind> { Kind::LastBlock } << 265;
    QTest::newRow("two full blocks")
        << 512 << std::vector<Kind> { Kind::Block, Kind::LastBlock } << 265;
    QTest::newRow("one block and a byte")
        << 257 << std::vector<Kind> { Kind::Block, Kind::LastBlock } << 10;
}

void tst_Flash::flashesEveryImageSize()
{
    QFETCH(int, size);
    QFETCH(std::vector<Kind>, blocks);
    QFETCH(int, lastFrameSize);

    const Bytes image = WindowRig::patternImage(size);
    QVERIFY(rig->openPort());
    QVERIFY(rig->loadFirmware(rig->writeImage(image)));
    rig->click("pushButtonSend");
    QVERIFY(rig->waitForRunEnd());

    std::vector<Kind> expected { Kind::FirmwareInfo, Kind::BootMode };
    expected.insert(expected.end(), blocks.begin(), blocks.end());
    expected.insert(expected.end(), { Kind::Cmd34, Kind::Cmd35 });
    QCOMPARE(rig->sim().kinds(), expected);
    QVERIFY2(rig->sim().errors().empty(), rig->sim().errorsText().c_str());
    QCOMPARE(rig->sim().image(), image);
    // Messages 0 and 1 are the firmware-information and boot-mode requests, so with n blocks the
    // last is message 1 + n. For 512 bytes that is message 3.
    QCOMPARE(int(rig->sim().messages()[1 + blocks.size()].bytes.size()), lastFrameSize);
    const QString lastBlock = QString("Written memory block: %1").arg(blocks.size());
    QCOMPARE(rig->child<QLabel>("label_CurrenBlock")->text(), lastBlock);
    QVERIFY(rig->sendLinesAfterOpen().contains("Last package completed..."));
}

void tst_Flash::factoryResetSendsResetThenLeavesBootMode()
{
    // Names a file that does not exist. A factory reset that tried to read it would log an error,
    // and the exact comparison of the log below would fail.
    fileName = rig->tempPath("never-read.bin");
    QVERIFY(rig->openPort());
    rig->click("pushButtonReset");
    QVERIFY(rig->waitForRunEnd());

    QCOMPARE(rig->sim().kinds(),
             (std::vector<Kind> { Kind::FirmwareInfo, Kind::BootMode, Kind::Cmd36, Kind::Cmd35 }));
    QVERIFY2(rig->sim().errors().empty(), rig->sim().errorsText().c_str());
    QCOMPARE(rig->receiveLines(), QStringList({ "ACK (32)", "ACK (36)", "ACK (35)" }));
    QCOMPARE(rig->sendLinesAfterOpen(),
             QStringList({ "Restoring factory settings...", "Requesting boot mode...",
                           "Bootloader ready to receive...", "Sending factory reset...",
                           "ACK factory reset...", "Flashing completed." }));
    QVERIFY(!reset);
}

void tst_Flash::factoryResetAfterFlashCompletes()
{
    QVERIFY(rig->openPort());
    QVERIFY(rig->loadFirmware(rig->writeImage(WindowRig::patternImage(300))));
    rig->click("pushButtonSend");
    QVERIFY(rig->waitForRunEnd());
    // Removes the first run's closing text, so what the label holds later comes from the factory
    // reset.
    rig->child<QLabel>("label_Action")->clear();

    rig->click("pushButtonReset");
    QVERIFY(rig->waitForRunEnd());
    const std::vector<Kind> kinds = rig->sim().kinds();
    // The simulator's list covers both runs, so the last three messages are those of the reset.
    // The firmware information is not requested again.
    QCOMPARE(std::vector<Kind>(kinds.end() - 3, kinds.end()),
             (std::vector<Kind> { Kind::BootMode, Kind::Cmd36, Kind::Cmd35 }));
    QVERIFY2(rig->sim().errors().empty(), rig->sim().errorsText().c_str());
    QVERIFY(!buffer.held());
    QVERIFY(!reset);
}

// The rows together describe the filter: space, '-', the characters from '.' (0x2E) to 'a' (0x61),
// and 'z' stay, and the rest of what they send is dropped.
void tst_Flash::showsReceivedTextFiltered_data()
{
    QTest::addColumn<QByteArray>("chunk");
    QTest::addColumn<QString>("line");

    QTest::newRow("punctuation and small letters go") << QByteArray("Hello-World!") << "H-W";
    QTest::newRow("capitals and space stay") << QByteArray("READY OK") << "READY OK";
    QTest::newRow("only a and z of the small letters") << QByteArray("abc xyz") << "a z";
    QTest::newRow("'.' to 'a' is one range")
        << QByteArray("./09:;<=>?@[\\]^_`") << "./09:;<=>?@[\\]^_`";
    // The literal is split because a hexadecimal escape takes as many hex digits as follow it, and
    // the E after \x9f would become part of the number.
    QTest::newRow("non-ASCII goes") << QByteArray("G\xc3\xbc\xc3\x9f"
                                                  "E 7")
                                    << "GE 7";
    QTest::newRow("all removed gives an empty line") << QByteArray("!#$%&()*+,{|}~") << "";
    // The length is given because the chunk contains NUL bytes, at which a plain C string would
    // end. 0x55 is 'U', 0x66 is 'f', which is dropped, and 0x37 is '7'; the control bytes vanish.
    QTest::newRow("a reply code it does not know")
        << QByteArray("\x55\x66\x37\x00\x01\x00", 6) << "U7";
}

void tst_Flash::showsReceivedTextFiltered()
{
    QFETCH(QByteArray, chunk);
    QFETCH(QString, line);

    QVERIFY(rig->openPort());
    // Markers around the chunk show an empty line as one, not as nothing at all.
    rig->sim().send("START");
    QTRY_COMPARE(rig->receiveLines(), QStringList({ "START" }));
    rig->sim().send(Bytes(chunk.begin(), chunk.end()));
    // A pause on the line keeps the chunk and END apart; sent back to back they could arrive as
    // one text and be shown on one line.
    QTest::qWait(200);
    rig->sim().send("END");
    QTRY_COMPARE(rig->receiveLines(), QStringList({ "START", line, "END" }));
    // Received text, including the reply with the unknown code, must not make the program send
    // anything.
    QCOMPARE(rig->sim().kinds(), (std::vector<Kind> { Kind::FirmwareInfo }));
}

void tst_Flash::incompleteReadyIsTextAndTheRunWaits_data()
{
    // The complete reply would be 55 66 32 00 01 00. A splitAt of 0 sends the bytes in one piece.
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("splitAt");
    QTest::addColumn<QStringList>("lines");

    // Longer than the line may be quiet within one reply: two texts.
    QTest::newRow("rest after a long quiet")
        << QByteArray::fromHex("556632000100") << 2 << QStringList({ "U", "2" });
    // The first three bytes show as "U2", as 0x66 is a filtered 'f'. The other three, 00 01 05,
    // are control bytes and leave an empty line.
    QTest::newRow("bad status, cut in two")
        << QByteArray::fromHex("556632000105") << 3 << QStringList({ "U2", "" });
    // The handler puts a NUL after the chunk; it must not pass for the status byte.
    QTest::newRow("five bytes, status missing")
        << QByteArray::fromHex("5566320001") << 0 << QStringList({ "U2" });
}

void tst_Flash::incompleteReadyIsTextAndTheRunWaits()
{
    QFETCH(QByteArray, reply);
    QFETCH(int, splitAt);
    QFETCH(QStringList, lines);

    const Bytes bytes(reply.begin(), reply.end());
    rig->sim().script([&](const BootSim::Message &m) {
        if (m.kind != Kind::BootMode)
            return BootSim::reply(m);
        // 600 ms of silence separate the two parts.
        return splitAt > 0 ? BootSim::split(bytes, std::size_t(splitAt), 600ms)
                           : BootSim::Action {}.then(bytes);
    });
    QVERIFY(rig->openPort());
    QVERIFY(rig->loadFirmware(rig->writeImage(WindowRig::patternImage(300))));
    rig->click("pushButtonSend");
    QTRY_COMPARE(rig->receiveLines(), lines);
    // Longer than the one-second pause that follows a real ready, so a run that wrongly accepted
    // the reply would have sent its first block by now.
    QTest::qWait(1500);
    QCOMPARE(rig->sim().kinds(), (std::vector<Kind> { Kind::FirmwareInfo, Kind::BootMode }));
    // The run has neither ended nor failed, so the buttons stay disabled.
    QVERIFY(rig->buttonsEnabled(false));
}

// A frame follows its pause at the earliest, timed on the program's side:
// when it had the reply whole and when it began the frame. A simulator that
// is late to read a frame would make the pause before it look short. It
// follows within a bound of the later of its pause's end and the simulator's
// reply, so a late simulator never makes the program look late.
void tst_Flash::pacesFramesAsTheBootloaderNeeds()
{
    // Created before the port opens, so that the offsets below count from the first byte the
    // program writes.
    const ProgramTimes times;
    QVERIFY(rig->openPort());
    QVERIFY(rig->loadFirmware(rig->writeImage(WindowRig::patternImage(4 * 256))));
    rig->click("pushButtonSend");
    QVERIFY(rig->waitForRunEnd());

    const std::vector<BootSim::Message> m = rig->sim().messages();
    // Firmware information, boot mode, four blocks, command 34 and command 35.
    QCOMPARE(m.size(), std::size_t(8));
    std::vector<ProgramTimes::Clock::time_point> frameAt;
    std::size_t offset = 0;
    for (const BootSim::Message &message : m) {
        // Writes are looked up by their position in the whole output, so a frame's start is the
        // sum of the lengths of the messages before it.
        frameAt.push_back(times.writeOf(offset));
        offset += message.bytes.size();
    }
    auto ms = [](BootSim::Clock::duration d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    // Message 2 is the first block. It must wait at least one second after the ready was read, and
    // less than one and a half.
    const auto readyAt = times.readOf(BootSim::ack(0x32));
    QVERIFY(readyAt < frameAt[2]);
    const auto afterReady = frameAt[2] - readyAt;
    QVERIFY2(afterReady >= 1s && afterReady < 1500ms, qPrintable(QString::number(ms(afterReady))));
    // Block 1 is followed by the short pause of the first frame, later ones by
    // the long one, the last block by the shortest.
    const std::chrono::milliseconds pauseAfter[] = { 0ms, 0ms, 100ms, 300ms, 300ms, 5ms };
    // Indexed by message like pauseAfter: entry i belongs to the gap between messages i and i + 1.
    // The first two entries are fillers, as the loop starts at 2.
    const std::chrono::milliseconds bound[] = { 0ms, 0ms, 300ms, 300ms, 300ms, 250ms };
    for (std::size_t i = 2; i < 6; ++i) {
        const int block = int(i) - 1;
        const auto acknowledged = replyWritten(rig->sim(), long(i));
        const auto gap = frameAt[i + 1] - frameAt[i];
        // Lateness counts from whichever came later, the end of the pause or the reply. If block 2
        // starts at 0 ms, its reply is out at 350 ms and the next frame starts at 380 ms, the gap
        // of 380 satisfies the pause of 300 and the frame is 30 ms late, not 80.
        const auto late = frameAt[i + 1] - std::max(frameAt[i] + pauseAfter[i], acknowledged);
        QVERIFY2(gap >= pauseAfter[i] && late < bound[i],
                 qPrintable(QString("after block %1: %2 ms, %3 ms after its pause and reply")
                                .arg(block)
                                .arg(ms(gap))
                                .arg(ms(late))));
    }
}

void tst_Flash::asksToOpenThePortFirst_data()
{
    QTest::addColumn<QString>("button");
    QTest::newRow("Flash") << "pushButtonSend";
    QTest::newRow("Factory Reset") << "pushButtonReset";
}

void tst_Flash::asksToOpenThePortFirst()
{
    QFETCH(QString, button);

    fileName = rig->writeImage(WindowRig::patternImage(10));
    // The name was set directly and not through the dialog, so the button has to be enabled by
    // hand before it can be clicked.
    rig->child<QPushButton>("pushButtonSend")->setEnabled(true);
    // Besides hiding the message, this makes the test fail if the message does not appear.
    QTest::ignoreMessage(QtDebugMsg, "Please open serial port first");
    // Must be in place before the click, which does not return while the message box is open.
    const auto box = ModalAnswer::closeMessageBox();
    rig->click(qPrintable(button));

    QCOMPARE(box->count(), 1);
    QCOMPARE(box->title(), QString("Information"));
    QCOMPARE(box->text(), QString("Please open serial port first!"));
    QVERIFY(rig->buttonsEnabled(true));
    QVERIFY(!reset);
    QVERIFY(rig->child<QPlainTextEdit>("plainTextEditSend")->toPlainText().isEmpty());
    // Gives a request sent by mistake time to reach the simulator before the list is found empty.
    QTest::qWait(100);
    QVERIFY(rig->sim().messages().empty());
}

void tst_Flash::unreadableFileEndsBeforeBootMode()
{
    const QString path = rig->tempPath("missing.bin");
    QVERIFY(rig->openPort());
    // Set directly because a missing file cannot be picked in the dialog.
    fileName = path;
    rig->child<QPushButton>("pushButtonSend")->setEnabled(true);
    rig->click("pushButtonSend");

    // Compared without waiting: the read happens inside the click, and so does the end of the run
    // when it fails.
    QCOMPARE(
        rig->sendLinesAfterOpen(),
        QStringList({ "Reading...", "Unable to open file " + path, "Firmware file read error" }));
    QCOMPARE(rig->child<QLabel>("label_Action")->text(), QString("Firmware file read error"));
    QVERIFY(rig->buttonsEnabled(true));
    QTest::qWait(100);
    // The request made on opening the port is the only one; no boot-mode request may follow a
    // failed read.
    QCOMPARE(rig->sim().kinds(), (std::vector<Kind> { Kind::FirmwareInfo }));
}

void tst_Flash::ignoresAcknowledgementsWithNoImage_data()
{
    QTest::addColumn<int>("code");
    QTest::newRow("ready") << 0x32;
    QTest::newRow("block written") << 0x33;
}

void tst_Flash::ignoresAcknowledgementsWithNoImage()
{
    QFETCH(int, code);

    QVERIFY(rig->openPort());
    rig->sim().send(BootSim::ack(std::uint8_t(code)));
    // The code is printed in base 16, so 0x32 appears as 32 and not as 50.
    const QString ignored = QString("Ignored ACK (%1): no firmware block to send").arg(code, 0, 16);
    QTRY_VERIFY_WITH_TIMEOUT(rig->sendLinesAfterOpen().contains(ignored), 3000);
    QTest::qWait(100);
    QCOMPARE(rig->sim().kinds(), (std::vector<Kind> { Kind::FirmwareInfo }));
    // No file is loaded, so the flash button stays disabled, and the Open button is still usable.
    // An ignored acknowledgement neither starts nor ends a run.
    QVERIFY(!rig->child<QPushButton>("pushButtonSend")->isEnabled());
    QVERIFY(rig->child<QPushButton>("pushButtonOpen")->isEnabled());
}

void tst_Flash::ignoresBlockAcknowledgementDuringFactoryReset()
{
    // Command 36 is answered with a stray 33 first and its proper reply 400 ms later, so the 33 is
    // handled while the reset is still waiting.
    rig->sim().script([](const BootSim::Message &m) {
        if (m.kind == Kind::Cmd36)
            return BootSim::Action {}
                .then(BootSim::ack(0x33))
                .then(BootSim::reply(m).writes[0].bytes, 400ms);
        return BootSim::reply(m);
    });
    QVERIFY(rig->openPort());
    rig->click("pushButtonReset");
    QVERIFY(rig->waitForRunEnd());
    QCOMPARE(rig->sim().kinds(),
             (std::vector<Kind> { Kind::FirmwareInfo, Kind::BootMode, Kind::Cmd36, Kind::Cmd35 }));
    QVERIFY(rig->sendLinesAfterOpen().contains("Ignored ACK (33): no firmware block to send"));
}

void tst_Flash::earlyLeaveEndsTheRunAsIncomplete_data()
{
    QTest::addColumn<bool>("factoryReset");
    QTest::addColumn<Kind>("at"); // the message answered with reply instead of its own answer
    QTest::addColumn<int>("block"); // of that kind, 0 for any
    QTest::addColumn<Bytes>("reply");
    QTest::addColumn<std::vector<Kind>>("sent"); // after the firmware-information request
    QTest::addColumn<QString>("announced");

    const Bytes leave = BootSim::ack(0x35);
    // The leave comes in place of the 33 for block 1. The number announced counts acknowledged
    // blocks, not sent ones, so it is 0 although one block went out.
    QTest::newRow("after ready") << false << Kind::Block << 1 << leave
                                 << std::vector<Kind> { Kind::BootMode, Kind::Block }
                                 << "Chip left boot mode early: flashing incomplete (block 0 of 4)";
    // Blocks 1 and 2 were acknowledged and block 3 got the leave, hence 2 of 4.
    QTest::newRow("mid-image") << false << Kind::Block << 3 << leave
                               << std::vector<Kind> { Kind::BootMode, Kind::Block, Kind::Block,
                                                      Kind::Block }
                               << "Chip left boot mode early: flashing incomplete (block 2 of 4)";
    QTest::newRow("last block sent, not acknowledged")
        << false << Kind::LastBlock << 0 << leave
        << std::vector<Kind> { Kind::BootMode, Kind::Block, Kind::Block, Kind::Block,
                               Kind::LastBlock }
        << "Chip left boot mode early: flashing incomplete (block 3 of 4)";
    // All four blocks are acknowledged, yet the run still counts as incomplete, because command 34
    // was never confirmed.
    QTest::newRow("the image's end answered with a leave")
        << false << Kind::Cmd34 << 0 << leave
        << std::vector<Kind> { Kind::BootMode, Kind::Block,     Kind::Block,
                               Kind::Block,    Kind::LastBlock, Kind::Cmd34 }
        << "Chip left boot mode early: flashing incomplete (block 4 of 4)";
    // Command 35 goes out for the stray 34, and the chip's 35 answers it.
    QTest::newRow("stray 34 mid-image")
        << false << Kind::Block << 2 << BootSim::ack(0x34)
        << std::vector<Kind> { Kind::BootMode, Kind::Block, Kind::Block, Kind::Cmd35 }
        << "Chip left boot mode early: flashing incomplete (block 1 of 4)";
    // The leave answers the boot-mode request itself, so command 36 must not be sent.
    QTest::newRow("factory reset, before its command")
        << true << Kind::BootMode << 0 << leave << std::vector<Kind> { Kind::BootMode }
        << "Chip left boot mode early: factory reset not done";
    QTest::newRow("factory reset, its command answered with a leave")
        << true << Kind::Cmd36 << 0 << leave << std::vector<Kind> { Kind::BootMode, Kind::Cmd36 }
        << "Chip left boot mode early: factory reset not done";
}

// Only the announcement tells the early end from a complete run; every other
// step of the end is the same, and acknowledgements after it move nothing.
void tst_Flash::earlyLeaveEndsTheRunAsIncomplete()
{
    QFETCH(bool, factoryReset);
    QFETCH(Kind, at);
    QFETCH(int, block);
    QFETCH(Bytes, reply);
    QFETCH(std::vector<Kind>, sent);
    QFETCH(QString, announced);

    rig->sim().script([=](const BootSim::Message &m) {
        // The usual reply is kept unless both the kind and, when one is given, the block number
        // match.
        if (m.kind != at || (block != 0 && m.block != block))
            return BootSim::reply(m);
        return BootSim::Action {}.then(reply);
    });
    QVERIFY(rig->openPort());
    // 1007 bytes: three full blocks and a last one of 239. The factory-reset rows load the image
    // as well, although they send none of it.
    QVERIFY(rig->loadFirmware(rig->writeImage(WindowRig::patternImage(4 * 256 - 17))));
    rig->click(factoryReset ? "pushButtonReset" : "pushButtonSend");
    // Waits for buttons and label together, since either may change before the other.
    QVERIFY(rig->waitWhileMoving([&] {
        return rig->buttonsEnabled(true) && rig->child<QLabel>("label_Action")->text() == announced;
    }));

    QCOMPARE(rig->receiveLines().last(), QString("ACK (35)"));
    QCOMPARE(rig->sendLinesAfterOpen().last(), announced);
    QVERIFY(!rig->sendLinesAfterOpen().contains("Flashing completed."));
    QVERIFY(!buffer.held());
    QVERIFY(!lastpack);
    QVERIFY(!reset);
    // A late acknowledgement after the end must be reported as ignored. The comparisons below then
    // show that it caused no further frame and did not replace the announcement.
    rig->sim().send(BootSim::ack(0x33));
    QTRY_VERIFY(rig->sendLinesAfterOpen().contains("Ignored ACK (33): no firmware block to send"));
    QTest::qWait(200);
    std::vector<Kind> expected { Kind::FirmwareInfo };
    expected.insert(expected.end(), sent.begin(), sent.end());
    QCOMPARE(rig->sim().kinds(), expected);
    QVERIFY2(rig->sim().errors().empty(), rig->sim().errorsText().c_str());
    QCOMPARE(rig->child<QLabel>("label_Action")->text(), announced);
}

void tst_Flash::secondRunLeftEarlyIsIncomplete_data()
{
    QTest::addColumn<bool>("factoryReset");
    QTest::addColumn<Kind>("leaveAt"); // of the second run
    QTest::addColumn<QString>("announced");

    // The first run leaves the block counter at 3, so a count that was carried over could not give
    // the expected 0 of 3.
    QTest::newRow("flash left before its ready")
        << false << Kind::BootMode
        << "Chip left boot mode early: flashing incomplete (block 0 of 3)";
    QTest::newRow("factory reset left before its command")
        << true << Kind::BootMode << "Chip left boot mode early: factory reset not done";
}

// Nothing the first, completed run did may count for the second.
void tst_Flash::secondRunLeftEarlyIsIncomplete()
{
    QFETCH(bool, factoryReset);
    QFETCH(Kind, leaveAt);
    QFETCH(QString, announced);

    const char *button = factoryReset ? "pushButtonReset" : "pushButtonSend";
    QVERIFY(rig->openPort());
    QVERIFY(rig->loadFirmware(rig->writeImage(WindowRig::patternImage(3 * 256))));
    rig->click(button);
    QVERIFY(rig->waitForRunEnd());

    // Replaced between the runs: the first gets the usual replies and completes, the second is
    // told to leave as soon as it asks for boot mode.
    rig->sim().script([=](const BootSim::Message &m) {
        return m.kind == leaveAt ? BootSim::Action {}.then(BootSim::ack(0x35)) : BootSim::reply(m);
    });
    rig->click(button);
    QVERIFY(rig->waitWhileMoving([&] {
        return rig->buttonsEnabled(true) && rig->child<QLabel>("label_Action")->text() == announced;
    }));
    QCOMPARE(rig->sendLinesAfterOpen().last(), announced);
}

void tst_Flash::endOfRunClearsTheJobBeforeFlashReturns_data()
{
    QTest::addColumn<bool>("factoryReset");
    QTest::addColumn<bool>("leaveOnGuiThread");

    QTest::newRow("flash") << false << false;
    QTest::newRow("factory reset") << true << false;
    // From the reading thread the buttons come back later, after the handler
    // has gone on; handled here, they come back inside it, so the order of
    // its steps shows.
    QTest::newRow("flash, leave handled on the GUI thread") << false << true;
    QTest::newRow("factory reset, leave handled on the GUI thread") << true << true;
}

void tst_Flash::endOfRunClearsTheJobBeforeFlashReturns()
{
    QFETCH(bool, factoryReset);
    QFETCH(bool, leaveOnGuiThread);

    if (leaveOnGuiThread) {
        // The simulator keeps quiet on command 35, so that the test can hand over the answer
        // itself, on its own thread.
        rig->sim().script([](const BootSim::Message &m) {
            return m.kind == Kind::Cmd35 ? BootSim::silence() : BootSim::reply(m);
        });
    }
    QVERIFY(rig->openPort());
    QVERIFY(rig->loadFirmware(rig->writeImage(WindowRig::patternImage(300))));
    // Installed after the file was loaded, so the enabling done by loading is not recorded and one
    // entry remains for the end of the run.
    EnableWatch watch;
    rig->child<QPushButton>("pushButtonSend")->installEventFilter(&watch);
    rig->click(factoryReset ? "pushButtonReset" : "pushButtonSend");

    if (leaveOnGuiThread) {
        QVERIFY(rig->waitWhileMoving([this] { return rig->sim().kinds().back() == Kind::Cmd35; }));
        // The handler that wrote command 35 has returned once the line is quiet.
        QTRY_VERIFY(rig->lineQuietFor(100ms));
        // Past every byte received, so that it answers command 35.
        rig->window().handlePiece({ ReceiveLexer::Piece::Reply, kCodeLeaveBootMode,
                                    QByteArray::fromHex("556635"),
                                    std::numeric_limits<std::uint64_t>::max() });
    }
    QVERIFY(rig->waitForRunEnd());
    // The button comes back once per run, and by then the image is released and the reset mark
    // cleared. Code that reacts to the button would otherwise find the old job.
    QCOMPARE(watch.seen.size(), 1);
    QVERIFY(!watch.seen[0].image);
    QVERIFY(!watch.seen[0].reset);
}

void tst_Flash::ignoresStaleBlockNumberBeyondNewImage()
{
    QVERIFY(rig->openPort());
    QVERIFY(rig->loadFirmware(rig->writeImage(WindowRig::patternImage(3 * 256))));
    rig->click("pushButtonSend");
    QVERIFY(rig->waitForRunEnd());
    // Shows that the counter really is left over from the first run, which the rest of the test
    // depends on.
    QCOMPARE(currentpacket.load(), 3u);

    // A late 33 for block 3 of the old image reaches a run of a one-block image.
    rig->sim().script([](const BootSim::Message &m) {
        // The 33 names block 3, which an image of 100 bytes does not have, and comes 300 ms before
        // the ready. Taken as valid, it would point past the end of the new image.
        if (m.kind == Kind::BootMode)
            return BootSim::Action {}.then(BootSim::ack(0x33, 3)).then(BootSim::ack(0x32), 300ms);
        return BootSim::reply(m);
    });
    const Bytes small = WindowRig::patternImage(100);
    QVERIFY(rig->loadFirmware(rig->writeImage(small)));
    rig->child<QLabel>("label_Action")->clear();
    rig->click("pushButtonSend");
    QVERIFY(rig->waitForRunEnd());
    QVERIFY(rig->sendLinesAfterOpen().contains("Ignored ACK (33): no firmware block to send"));
    QVERIFY2(rig->sim().errors().empty(), rig->sim().errorsText().c_str());
    QCOMPARE(rig->sim().image(), small);
}

void tst_Flash::staleBlockAcknowledgementCompletesNoRun_data()
{
    // In the first row the leftover counter and the block number in the stale 33 are both 3 and
    // the new image has 3 blocks, so each number on its own looks like a finished run.
    QTest::addColumn<int>("firstImage"); // bytes; 0 for no run before
    QTest::addColumn<int>("image");

    QTest::newRow("after a completed flash of the same image") << 3 * 256 << 3 * 256;
    QTest::newRow("first run, an image of one block") << 0 << 100;
}

// A 33 in answer to the boot-mode request acknowledges no block of this run:
// nothing may go out for it, and the run goes on once the chip is ready.
void tst_Flash::staleBlockAcknowledgementCompletesNoRun()
{
    QFETCH(int, firstImage);
    QFETCH(int, image);

    QVERIFY(rig->openPort());
    if (firstImage > 0) {
        QVERIFY(rig->loadFirmware(rig->writeImage(WindowRig::patternImage(firstImage))));
        rig->click("pushButtonSend");
        QVERIFY(rig->waitForRunEnd());
    }
    // Marks where the run under test begins, as both lists also hold what came before it.
    const std::size_t before = rig->sim().messages().size();
    const int sendLinesBefore = rig->sendLinesAfterOpen().size();
    rig->sim().script([](const BootSim::Message &m) {
        if (m.kind != Kind::BootMode)
            return BootSim::reply(m);
        return BootSim::Action {}.then(BootSim::ack(0x33, 3)).then(BootSim::ack(0x32), 300ms);
    });
    const Bytes bytes = WindowRig::patternImage(std::size_t(image));
    QVERIFY(rig->loadFirmware(rig->writeImage(bytes)));
    rig->click("pushButtonSend");
    QVERIFY(rig->waitForRunEnd());

    const std::vector<Kind> kinds = rig->sim().kinds();
    std::vector<Kind> expected { Kind::BootMode };
    // (image + 255) / 256 rounds up to the number of blocks: 768 bytes give 3, so two ordinary
    // blocks precede the last, and 100 bytes give 1, so none does.
    for (int block = 1; block < (image + 255) / 256; ++block)
        expected.push_back(Kind::Block);
    expected.insert(expected.end(), { Kind::LastBlock, Kind::Cmd34, Kind::Cmd35 });
    QCOMPARE(std::vector<Kind>(kinds.begin() + long(before), kinds.end()), expected);
    QCOMPARE(rig->sim().image(), bytes);
    const QStringList run = rig->sendLinesAfterOpen().mid(sendLinesBefore);
    // Exactly one ignored acknowledgement and one completion: the stale 33 is reported once and
    // does not finish the run a second time.
    QCOMPARE(run.count("Ignored ACK (33): no firmware block to send"), 1);
    QCOMPARE(run.count("Flashing completed."), 1);
    QCOMPARE(run.last(), QString("Flashing completed."));
}

void tst_Flash::closingWindowWhileTextStreamsEndsPromptly()
{
    QVERIFY(rig->openPort());
    rig->sim().startStream(BootSim::text("READY OK\n"), 1ms);
    // Waits until the text is really flowing, so that the close meets a busy reading thread.
    QTRY_VERIFY(rig->receiveLines().size() > 20);
    QElapsedTimer timer;
    timer.start();
    rig->closeWindow();
    QVERIFY2(timer.elapsed() < 2000, qPrintable(QString::number(timer.elapsed())));
    // Stopped after the close, so that data keeps arriving during the whole of it.
    rig->sim().stopStream();
}

void tst_Flash::closingEndsWhateverPauseIsRunning_data()
{
    QTest::addColumn<bool>("factoryReset");
    // In microseconds: one second after the ready, 100 ms after block 1 or command 36, 300 ms
    // after a later block, and 5 ms after the last block or command 35.
    QTest::addColumn<unsigned int>("pause"); // the first of this length on the reading thread
    QTest::addColumn<bool>("closePort"); // Close Port, not the window

    QTest::newRow("flash, the ready's pause") << false << 1000000u << false;
    QTest::newRow("flash, after block 1") << false << 100000u << false;
    QTest::newRow("flash, after a block") << false << 300000u << false;
    QTest::newRow("flash, after the last block") << false << 5000u << false;
    QTest::newRow("factory reset, the ready's pause") << true << 1000000u << false;
    QTest::newRow("factory reset, after command 36") << true << 100000u << false;
    QTest::newRow("factory reset, after command 35") << true << 5000u << false;
    // No run is active here: an unrequested 34 makes the program send command 35, and the pause
    // after that is the one stretched.
    QTest::newRow("Close Port, after a stray 34's command 35") << false << 5000u << true;
}

// Closing waits for the reading thread's handler, which may be in any of the
// pacing's pauses: the close ends the pause, and nothing more is written.
void tst_Flash::closingEndsWhateverPauseIsRunning()
{
    QFETCH(bool, factoryReset);
    QFETCH(unsigned int, pause);
    QFETCH(bool, closePort);

    // Both observers come before the port is opened, so that no write is missed and the hook is
    // ready for the first pause.
    const ProgramTimes times;
    const StretchedPause stretched(pause);
    QVERIFY(rig->openPort());
    if (closePort) {
        rig->sim().send(BootSim::ack(0x34));
    } else if (factoryReset) {
        rig->click("pushButtonReset");
    } else {
        // 763 bytes: two full blocks and a last one of 251, so that each of the flash pauses in
        // the table occurs.
        QVERIFY(rig->loadFirmware(rig->writeImage(WindowRig::patternImage(3 * 256 - 5))));
        rig->click("pushButtonSend");
    }
    // Closing has to begin while the reading thread is inside the stretched pause, not before it.
    QTRY_VERIFY(StretchedPause::entered);

    // Taken before the close starts; a write with a later time is one the close failed to prevent.
    const auto closing = ProgramTimes::Clock::now();
    QElapsedTimer timer;
    timer.start();
    if (closePort)
        rig->click("pushButtonOpen");
    else
        rig->closeWindow();
    qInfo("closed in %lld ms", timer.elapsed());
    QVERIFY2(timer.elapsed() < StretchedPause::kStretchMs / 4,
             qPrintable(QString::number(timer.elapsed())));
    std::size_t written = 0;
    // Walks through the output byte by byte. A position that was never written reports the end of
    // time, so the loop stops at the total number of bytes.
    while (times.writeOf(written) != ProgramTimes::Clock::time_point::max())
        ++written;
    // Also keeps written - 1 below from wrapping around, as the type is unsigned.
    QVERIFY(written > 0);
    QVERIFY2(times.writeOf(written - 1) < closing, "a write began after the close");
}

QTEST_MAIN(tst_Flash)
#include "tst_flash.moc"
