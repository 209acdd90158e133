#include "bootsim.h"
#include "programtimes.h"
#include "windowrig.h"

#include <QLabel>
#include <QTest>

#include <memory>

using namespace std::chrono_literals;
using Kind = BootSim::Kind;
using Bytes = BootSim::Bytes;

namespace {

const QString kPredates("Ignored ACK (%1): it came in before the last message went out");

Bytes joined(Bytes bytes, const Bytes &more)
{
    bytes.insert(bytes.end(), more.begin(), more.end());
    return bytes;
}

// The ready, and stale after it: in the same write (afterMs 0), or that much
// later, inside the second the program waits before it answers the ready.
BootSim::Action readyThen(const Bytes &stale, int afterMs)
{
    if (afterMs == 0)
        return BootSim::Action {}.then(joined(BootSim::ack(0x32), stale));
    return BootSim::Action {}
        .then(BootSim::ack(0x32))
        .then(stale, std::chrono::milliseconds(afterMs));
}

// What a run that nothing disturbs writes, in order.
std::vector<Kind> cleanRun(bool factoryReset)
{
    if (factoryReset)
        return { Kind::FirmwareInfo, Kind::BootMode, Kind::Cmd36, Kind::Cmd35 };
    return { Kind::FirmwareInfo, Kind::BootMode, Kind::Block,
             Kind::LastBlock,    Kind::Cmd34,    Kind::Cmd35 };
}

} // namespace

// The bootloader answers one message at a time, and nothing in a reply says
// which: a reply that came in before a message went out cannot be its answer.
class tst_Answers : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void replyBeforeTheFirstFrameAnswersNothing_data();
    void replyBeforeTheFirstFrameAnswersNothing();
    void resetLeftUnacknowledgedIsNotDone_data();
    void resetLeftUnacknowledgedIsNotDone();
    void replyTwiceInOneWriteMovesTheRunOnce();
    void restartedFlashEndsItsImageAgain();
    void lineThatEndsInACodeIsText_data();
    void lineThatEndsInACodeIsText();

private:
    void start(bool factoryReset);

    std::unique_ptr<WindowRig> rig;
};

void tst_Answers::init() { rig = std::make_unique<WindowRig>(); }

void tst_Answers::cleanup()
{
    QVERIFY(rig->onlyTheWindowIsVisible());
    rig.reset();
}

void tst_Answers::start(bool factoryReset)
{
    QVERIFY(rig->openPort());
    if (!factoryReset)
        QVERIFY(rig->loadFirmware(rig->writeImage(WindowRig::patternImage(300))));
    rig->click(factoryReset ? "pushButtonReset" : "pushButtonSend");
}

void tst_Answers::replyBeforeTheFirstFrameAnswersNothing_data()
{
    QTest::addColumn<bool>("factoryReset");
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("afterMs"); // after the ready; 0: in the ready's write

    for (const bool factoryReset : { false, true }) {
        for (const int code : { 0x33, 0x34, 0x35, 0x36 }) {
            for (const int afterMs : { 0, 200 }) {
                QTest::addRow("%s, %x %s", factoryReset ? "factory reset" : "flash", code,
                              afterMs ? "200 ms after the ready" : "in the ready's write")
                    << factoryReset << code << afterMs;
            }
        }
    }
}

// The ready's answer waits a second; a reply that comes meanwhile, or with
// the ready, is shown and takes no step.
void tst_Answers::replyBeforeTheFirstFrameAnswersNothing()
{
    QFETCH(bool, factoryReset);
    QFETCH(int, code);
    QFETCH(int, afterMs);

    const Bytes stale = BootSim::ack(std::uint8_t(code));
    rig->sim().script([&](const BootSim::Message &m) {
        return m.kind == Kind::BootMode ? readyThen(stale, afterMs) : BootSim::reply(m);
    });
    start(factoryReset);
    QVERIFY(rig->waitForRunEnd());

    QCOMPARE(rig->child<QLabel>("label_Action")->text(), QString("Flashing completed."));
    QCOMPARE(rig->sim().kinds(), cleanRun(factoryReset));
    QVERIFY2(rig->sim().errors().empty(), rig->sim().errorsText().c_str());
    QVERIFY(rig->sendLinesAfterOpen().contains(kPredates.arg(code, 0, 16)));
    QCOMPARE(rig->receiveLines().mid(0, 2),
             QStringList({ "ACK (32)", QString("ACK (%1)").arg(code, 0, 16) }));
}

void tst_Answers::resetLeftUnacknowledgedIsNotDone_data()
{
    QTest::addColumn<int>("afterMs");
    QTest::newRow("36 in the ready's write") << 0;
    QTest::newRow("36 200 ms after the ready") << 200;
}

// A chip that said 36 before command 36 went out, and answers the command by
// leaving boot mode, has restored nothing.
void tst_Answers::resetLeftUnacknowledgedIsNotDone()
{
    QFETCH(int, afterMs);

    rig->sim().script([&](const BootSim::Message &m) {
        const Bytes early = BootSim::ack(0x36);
        switch (m.kind) {
        case Kind::BootMode:
            return readyThen(early, afterMs);
        case Kind::Cmd36:
            return BootSim::Action {}.then(BootSim::ack(0x35));
        default:
            return BootSim::reply(m);
        }
    });
    start(true);
    QVERIFY(rig->waitWhileMoving([this] { return rig->buttonsEnabled(true); }));

    QCOMPARE(rig->child<QLabel>("label_Action")->text(),
             QString("Chip left boot mode early: factory reset not done"));
    QCOMPARE(rig->sim().kinds(),
             (std::vector<Kind> { Kind::FirmwareInfo, Kind::BootMode, Kind::Cmd36 }));
    QVERIFY2(rig->sim().errors().empty(), rig->sim().errorsText().c_str());
    QVERIFY(rig->sendLinesAfterOpen().contains(kPredates.arg(36)));
}

// The second of two acknowledgements in one write came before the block that
// the first one sent.
void tst_Answers::replyTwiceInOneWriteMovesTheRunOnce()
{
    rig->sim().script([](const BootSim::Message &m) {
        if (m.kind == Kind::Block)
            return BootSim::Action {}.then(joined(BootSim::ack(0x33, 1), BootSim::ack(0x33, 1)));
        return BootSim::reply(m);
    });
    const Bytes image = WindowRig::patternImage(600);
    QVERIFY(rig->openPort());
    QVERIFY(rig->loadFirmware(rig->writeImage(image)));
    rig->click("pushButtonSend");
    QVERIFY(rig->waitForRunEnd());

    QCOMPARE(rig->child<QLabel>("label_Action")->text(), QString("Flashing completed."));
    QCOMPARE(rig->sim().kinds(),
             (std::vector<Kind> { Kind::FirmwareInfo, Kind::BootMode, Kind::Block, Kind::Block,
                                  Kind::LastBlock, Kind::Cmd34, Kind::Cmd35 }));
    QVERIFY2(rig->sim().errors().empty(), rig->sim().errorsText().c_str());
    QCOMPARE(rig->sim().image(), image);
    QCOMPARE(rig->sendLinesAfterOpen().count(kPredates.arg(33)), 2);
}

// A ready after the image's end starts the flash again from block 1: what the
// chip acknowledged the first time counts no more.
void tst_Answers::restartedFlashEndsItsImageAgain()
{
    auto leaves = std::make_shared<int>(0);
    rig->sim().script([leaves](const BootSim::Message &m) {
        if (m.kind == Kind::Cmd35 && ++*leaves == 1)
            return BootSim::Action {}.then(BootSim::ack(0x32));
        if (m.kind == Kind::Cmd34 && *leaves == 1)
            return BootSim::Action {}.then(BootSim::ack(0x36));
        return BootSim::reply(m);
    });
    start(false);
    QVERIFY(rig->waitWhileMoving([this] { return rig->buttonsEnabled(true); }));

    QCOMPARE(rig->child<QLabel>("label_Action")->text(),
             QString("Chip left boot mode early: flashing incomplete (block 2 of 2)"));
    QCOMPARE(rig->sim().kinds(),
             (std::vector<Kind> { Kind::FirmwareInfo, Kind::BootMode, Kind::Block, Kind::LastBlock,
                                  Kind::Cmd34, Kind::Cmd35, Kind::Block, Kind::LastBlock,
                                  Kind::Cmd34, Kind::Cmd35 }));
}

void tst_Answers::lineThatEndsInACodeIsText_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("shown"); // the first line it gives in the log

    QTest::newRow("firmware id, CR LF") << QByteArray("fw id KZ73c-Uf4\r\n") << "  KZ73-U4";
    QTest::newRow("mode, LF") << QByteArray("mode Uf6\n") << " U6";
    QTest::newRow("CR alone") << QByteArray("state Uf5\r") << "a U5";
}

// After Open Port the chip prints a line and falls silent: nothing in it is
// a reply, so nothing is written in answer.
void tst_Answers::lineThatEndsInACodeIsText()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, shown);

    const ProgramTimes times;
    rig->sim().script([&](const BootSim::Message &m) {
        if (m.kind == Kind::FirmwareInfo)
            return BootSim::Action {}.then(Bytes(line.begin(), line.end()));
        return BootSim::reply(m);
    });
    QVERIFY(rig->openPort());
    QTRY_VERIFY(!rig->receiveLines().isEmpty() && rig->receiveLines().first() == shown);
    // Heard once the line's handler has long returned.
    rig->sim().send("END");
    QTRY_VERIFY(rig->receiveLines().contains("END"));

    for (const QString &l : rig->receiveLines())
        QVERIFY2(!l.startsWith("ACK"), qPrintable(l));
    QCOMPARE(times.writeOf(2), ProgramTimes::Clock::time_point::max());
    QCOMPARE(rig->sim().kinds(), std::vector<Kind> { Kind::FirmwareInfo });
    QVERIFY2(rig->sim().errors().empty(), rig->sim().errorsText().c_str());
}

QTEST_MAIN(tst_Answers)
#include "tst_answers.moc"
