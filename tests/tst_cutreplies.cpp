#include "bootsim.h"
#include "flashstate.h"
#include "windowrig.h"

#include <QTest>

#include <algorithm>
#include <memory>

using namespace std::chrono_literals;
using Kind = BootSim::Kind;
using Bytes = BootSim::Bytes;

Q_DECLARE_METATYPE(BootSim::Kind)
Q_DECLARE_METATYPE(std::chrono::milliseconds)
Q_DECLARE_METATYPE(BootSim::Hook)

namespace {

// Every reply a byte at a time, gap apart: a slow chip, or an adapter whose
// latency timer hands each byte over alone.
BootSim::Hook repliesByteByByte(std::chrono::milliseconds gap)
{
    return [gap](const BootSim::Message &m) {
        return BootSim::byteByByte(BootSim::standardReply(m), gap);
    };
}

// Text and the first `together` bytes of each reply to a message of the kinds
// given in one write, the rest of the reply 10 ms later: how a line that the
// chip prints just before its reply reaches the program behind an adapter.
BootSim::Hook textBeforeReplies(const std::string &text, std::size_t together,
                                const std::vector<Kind> &to)
{
    return [=](const BootSim::Message &m) {
        Bytes reply = BootSim::standardReply(m);
        if (reply.empty() || std::find(to.begin(), to.end(), m.kind) == to.end())
            return BootSim::reply(m);
        Bytes write = BootSim::text(text);
        write.insert(write.end(), reply.begin(), reply.end());
        return BootSim::split(write, text.size() + together, 10ms);
    };
}

// Prints text as each message of the kinds given arrives and answers it a
// quarter second later: a chip that logs what its bootloader is busy with.
BootSim::Hook textWhileBusy(const std::string &text, const std::vector<Kind> &to)
{
    return [=](const BootSim::Message &m) {
        if (std::find(to.begin(), to.end(), m.kind) == to.end())
            return BootSim::reply(m);
        return BootSim::Action().then(BootSim::text(text)).then(BootSim::standardReply(m), 250ms);
    };
}

const QStringList kFlashLines { "ACK (32)",
                                "ACK (33)",
                                "Written memory block: 1",
                                "Next memory block: 2",
                                "ACK (33)",
                                "Written memory block: 2",
                                "Next memory block: 3",
                                "ACK (33)",
                                "Written memory block: 3",
                                "ACK (34)",
                                "ACK (35)" };

const std::vector<Kind> kFlashKinds { Kind::FirmwareInfo, Kind::BootMode, Kind::Block, Kind::Block,
                                      Kind::LastBlock,    Kind::Cmd34,    Kind::Cmd35 };

// The flash's receive-log lines with shown in front of each acknowledgement
// whose line starts with one of before.
QStringList withTextBefore(const QStringList &shown, const QStringList &before)
{
    QStringList lines;
    for (const QString &line : kFlashLines) {
        for (const QString &ack : before) {
            if (line == ack)
                lines << shown;
        }
        lines << line;
    }
    return lines;
}

} // namespace

// The chip's replies reaching the window in pieces, as real adapters cut them.
class tst_CutReplies : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void runsToTheEndWithRepliesByteByByte_data();
    void runsToTheEndWithRepliesByteByByte();
    void hearsRepliesThatShareAReadWithText_data();
    void hearsRepliesThatShareAReadWithText();
    void printedCodesMoveNoRun_data();
    void printedCodesMoveNoRun();
    void showsAReplyStartThatNothingCompletesAsText();
    void closePortForgetsAHeldReplyStart();

private:
    void flashesAsEver(const BootSim::Hook &replies, const QStringList &lines);

    std::unique_ptr<WindowRig> rig;
};

void tst_CutReplies::init() { rig = std::make_unique<WindowRig>(); }

void tst_CutReplies::cleanup()
{
    QVERIFY(rig->onlyTheWindowIsVisible());
    rig.reset();
}

// A flash of three blocks with the chip answering through replies: the same
// messages and image as with plain replies, and these lines in the Receive log.
void tst_CutReplies::flashesAsEver(const BootSim::Hook &replies, const QStringList &lines)
{
    const Bytes image = WindowRig::patternImage(600);
    rig->sim().script(replies);
    QVERIFY(rig->openPort());
    QVERIFY(rig->loadFirmware(rig->writeImage(image)));
    rig->click("pushButtonSend");
    QVERIFY(rig->waitForRunEnd());

    QCOMPARE(rig->sim().kinds(), kFlashKinds);
    QVERIFY2(rig->sim().errors().empty(), rig->sim().errorsText().c_str());
    QCOMPARE(rig->sim().image(), image);
    QCOMPARE(rig->receiveLines(), lines);
    QCOMPARE(rig->sendLinesAfterOpen().last(), QString("Flashing completed."));
}

void tst_CutReplies::runsToTheEndWithRepliesByteByByte_data()
{
    QTest::addColumn<std::chrono::milliseconds>("gap");
    QTest::addColumn<bool>("factoryReset");
    QTest::addColumn<std::vector<Kind>>("kinds");
    QTest::addColumn<QStringList>("lines");

    QTest::newRow("flash, 3 ms a byte") << 3ms << false << kFlashKinds << kFlashLines;
    // How a chip at 300 baud sends.
    QTest::newRow("flash, 30 ms a byte") << 30ms << false << kFlashKinds << kFlashLines;
    QTest::newRow("factory reset, 3 ms a byte")
        << 3ms << true
        << std::vector<Kind> { Kind::FirmwareInfo, Kind::BootMode, Kind::Cmd36, Kind::Cmd35 }
        << QStringList { "ACK (32)", "ACK (36)", "ACK (35)" };
}

// The same run, the same lines and the same bytes as with whole replies.
void tst_CutReplies::runsToTheEndWithRepliesByteByByte()
{
    QFETCH(std::chrono::milliseconds, gap);
    QFETCH(bool, factoryReset);
    QFETCH(std::vector<Kind>, kinds);
    QFETCH(QStringList, lines);

    const Bytes image = WindowRig::patternImage(600);
    rig->sim().script(repliesByteByByte(gap));
    QVERIFY(rig->openPort());
    if (factoryReset) {
        rig->click("pushButtonReset");
    } else {
        QVERIFY(rig->loadFirmware(rig->writeImage(image)));
        rig->click("pushButtonSend");
    }
    QVERIFY(rig->waitForRunEnd());

    QCOMPARE(rig->sim().kinds(), kinds);
    QVERIFY2(rig->sim().errors().empty(), rig->sim().errorsText().c_str());
    if (!factoryReset)
        QCOMPARE(rig->sim().image(), image);
    QCOMPARE(rig->receiveLines(), lines);
    QCOMPARE(rig->sendLinesAfterOpen().last(), QString("Flashing completed."));
}

void tst_CutReplies::hearsRepliesThatShareAReadWithText_data()
{
    QTest::addColumn<BootSim::Hook>("replies");
    QTest::addColumn<QStringList>("lines");

    const std::vector<Kind> all { Kind::BootMode, Kind::Block, Kind::LastBlock, Kind::Cmd34,
                                  Kind::Cmd35 };
    QTest::newRow("a banner line and the ready in one write")
        << textBeforeReplies("BOOT v1.2\r\n", 6, { Kind::BootMode })
        << withTextBefore({ "BOOT 1.2", "" }, { "ACK (32)" });
    QTest::newRow("text and each reply's first byte, the rest 10 ms later")
        << textBeforeReplies("OK", 1, all)
        << withTextBefore({ "OK" }, { "ACK (32)", "ACK (33)", "ACK (34)", "ACK (35)" });
    QTest::newRow("text in front of every block's acknowledgement")
        << textBeforeReplies("ABC", 6, { Kind::Block, Kind::LastBlock })
        << withTextBefore({ "ABC" }, { "ACK (33)" });
}

// The text shows as a line of its own, and the run goes on as if it had not
// been there.
void tst_CutReplies::hearsRepliesThatShareAReadWithText()
{
    QFETCH(BootSim::Hook, replies);
    QFETCH(QStringList, lines);

    flashesAsEver(replies, lines);
}

void tst_CutReplies::printedCodesMoveNoRun_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("shown");
    QTest::addColumn<bool>("inRun"); // printed with every block, else once after opening

    const auto add = [](const char *name, const char *text, const QStringList &shown) {
        QTest::addRow("%s, outside a run", name) << QString(text) << shown << false;
        QTest::addRow("%s, with every block", name) << QString(text) << shown << true;
    };
    add("the firmware's id", "fw id KZ73c-Uf4 ok\r\n", { "  KZ73-U4 ", "" });
    add("a debug line", "dbg Uf3 busy\r\n", { " U3 ", "" });
    add("a code at a line's start", "boot ok\r\nUf5 done\r\n", { " ", "U5 ", "" });
    add("a code at a write's start", "Uf6 idle\r\n", { "U6 ", "" });
}

// U f 3 to U f 6 are the bytes of a reply's start: printed by the chip, they
// show as text, no command goes out for them, and a run waits for the real
// acknowledgement.
void tst_CutReplies::printedCodesMoveNoRun()
{
    QFETCH(QString, text);
    QFETCH(QStringList, shown);
    QFETCH(bool, inRun);

    const std::string printed = text.toStdString();
    if (inRun) {
        flashesAsEver(textWhileBusy(printed, { Kind::Block, Kind::LastBlock }),
                      withTextBefore(shown, { "ACK (33)" }));
        return;
    }
    QVERIFY(rig->openPort());
    rig->sim().send(printed);
    QTRY_COMPARE(rig->receiveLines(), shown);
    // Whatever the text's handler wrote is out before this shows.
    rig->sim().send("END");
    QTRY_COMPARE(rig->receiveLines(), shown + QStringList { "END" });
    QCOMPARE(rig->sim().kinds(), std::vector<Kind> { Kind::FirmwareInfo });
}

// Each start of a reply that nothing completes shows once the line is quiet,
// whole with the text in front of it, before what comes after it.
void tst_CutReplies::showsAReplyStartThatNothingCompletesAsText()
{
    QVERIFY(rig->openPort());
    rig->sim().send(Bytes { 0x55 });
    QTRY_COMPARE_WITH_TIMEOUT(rig->receiveLines(), QStringList({ "U" }), 2000);
    rig->sim().send(Bytes { 0x55, 0x66, 0x32 });
    QTRY_COMPARE_WITH_TIMEOUT(rig->receiveLines(), QStringList({ "U", "U2" }), 2000);
    rig->sim().send("MENU");
    QTRY_COMPARE_WITH_TIMEOUT(rig->receiveLines(), QStringList({ "U", "U2", "MENU" }), 2000);
    rig->sim().send(BootSim::ack(0x33));
    QTRY_COMPARE(rig->receiveLines(), QStringList({ "U", "U2", "MENU", "ACK (33)" }));
    QCOMPARE(rig->sim().kinds(), std::vector<Kind> { Kind::FirmwareInfo });
}

// The start is read before the close and, closed within the wait, never
// shown; joined to the next connection's bytes it would make a reply.
void tst_CutReplies::closePortForgetsAHeldReplyStart()
{
    QVERIFY(rig->openPort());
    rig->sim().send(Bytes { 0x55, 0x66 });
    QTest::qWait(30);
    rig->click("pushButtonOpen");
    QVERIFY(rig->openPort());
    rig->sim().send(Bytes { 0x35, 0x00, 0x01, 0x00, 'E', 'N', 'D' });
    QTRY_COMPARE(rig->receiveLines().last(), QString("5END"));
    QVERIFY(!rig->receiveLines().contains("ACK (35)"));
}

QTEST_MAIN(tst_CutReplies)
#include "tst_cutreplies.moc"
