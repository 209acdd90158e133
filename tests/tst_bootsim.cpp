#include "bootsim.h"
#include "ptypair.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QStringList>
#include <QTest>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using Kind = BootSim::Kind;
using Message = BootSim::Message;

Q_DECLARE_METATYPE(BootSim::Hook)
Q_DECLARE_METATYPE(BootSim::Action)

namespace {

QByteArray hex(const char *text) { return QByteArray::fromHex(text); }

QByteArray ramp()
{
    QByteArray bytes;
    for (int i = 0; i < 256; ++i)
        bytes.append(char(i));
    return bytes;
}

const QByteArray kFirmwareInfo = hex("10 05");
const QByteArray kBootMode = hex("10 66");
const QByteArray kCmd34 = hex("55 66 34 00 01 AA C9 8B");
const QByteArray kCmd35 = hex("55 66 35 00 01 AA 35 8A");
const QByteArray kCmd36 = hex("55 66 36 00 01 AA 71 8A");
const QByteArray kFullOfFF(256, '\xFF');
const QByteArray kBlock1 = hex("55 66 33 00 01 01 00") + kFullOfFF + hex("CD 32");
const QByteArray kBlock2 = hex("55 66 33 00 02 01 00") + ramp() + hex("67 92");
const QByteArray kBlock3Last = hex("55 66 33 00 03 00 03 01 02 03 23 B3");
const QByteArray kBlock2Last = hex("55 66 33 00 02 00 03 01 02 03 F2 B2");

const QByteArray kReady = hex("55 66 32 00 01 00");
const QByteArray kAck1 = hex("55 66 33 00 01 00");
const QByteArray kAck2 = hex("55 66 33 00 02 00");
const QByteArray kAck3 = hex("55 66 33 00 03 00");
const QByteArray kAck34 = hex("55 66 34 00 01 00");
const QByteArray kAck35 = hex("55 66 35 00 01 00");

const char *const kBanner = "boot 1.2\r\n";

constexpr int kQuietMs = 150;
constexpr auto kWait = 2s;

// What the program writes next, after reading what the line carries until it
// has been quiet for read ms (none for 0), or one chunk of it for kChunk.
constexpr int kChunk = -1;
constexpr int kRead = kQuietMs;
struct Step
{
    QByteArray frame;
    int read = 200;
};

QByteArray toQt(const BootSim::Bytes &bytes)
{
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()));
}

QStringList toQt(const std::vector<std::string> &texts)
{
    QStringList out;
    for (const std::string &t : texts)
        out << QString::fromStdString(t);
    return out;
}

QStringList names(const std::vector<Kind> &kinds)
{
    QStringList out;
    for (Kind k : kinds)
        out << BootSim::kindName(k);
    return out;
}

// The program's end of the line: the slave, opened as a serial layer opens a tty.
class Line
{
public:
    explicit Line(const std::string &name) : m_fd(::open(name.c_str(), O_RDWR | O_NOCTTY)) { }
    ~Line()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Line(const Line &) = delete;
    Line &operator=(const Line &) = delete;

    bool isOpen() const { return m_fd >= 0; }

    void write(const QByteArray &bytes)
    {
        qsizetype done = 0;
        while (done < bytes.size()) {
            const ssize_t n
                = ::write(m_fd, bytes.constData() + done, std::size_t(bytes.size() - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                qFatal("write to the pty slave failed");
            done += n;
        }
    }

    void writeBytewise(const QByteArray &bytes, std::chrono::milliseconds gap)
    {
        for (char byte : bytes) {
            write(QByteArray(1, byte));
            std::this_thread::sleep_for(gap);
        }
    }

    // What one read() returns: the bytes that have arrived together.
    QByteArray readChunk(int timeoutMs)
    {
        if (!(waitForEvents(timeoutMs) & POLLIN))
            return {};
        char chunk[4096];
        const ssize_t n = ::read(m_fd, chunk, sizeof chunk);
        return n > 0 ? QByteArray(chunk, n) : QByteArray();
    }

    // Gives up after limitMs, so that a line that never goes quiet fails a test
    // instead of hanging it.
    QByteArray readUntilQuiet(int quietMs = kQuietMs, int limitMs = 3000)
    {
        QElapsedTimer reading;
        reading.start();
        QByteArray all;
        while (reading.elapsed() < limitMs) {
            const QByteArray chunk = readChunk(quietMs);
            if (chunk.isEmpty())
                break;
            all += chunk;
        }
        return all;
    }

    short waitForEvents(int timeoutMs)
    {
        pollfd p { m_fd, POLLIN, 0 };
        while (::poll(&p, 1, timeoutMs) < 0 && errno == EINTR) { }
        return p.revents;
    }

private:
    int m_fd;
};

} // namespace

Q_DECLARE_METATYPE(Step)

class tst_BootSim : public QObject
{
    Q_OBJECT

private slots:
    void computesModbusCrc_data();
    void computesModbusCrc();
    void recordsCleanThreeBlockRun();
    void answersEachMessageInOrder();
    void relabelsFullLastBlockWhenCommand34Follows();
    void reportsBrokenMessages_data();
    void reportsBrokenMessages();
    void parsesFramesArrivingByteByByte();
    void misbehavesAsScripted_data();
    void misbehavesAsScripted();
    void splitsReplyOverTwoReads();
    void expectsTheAnswerToItsRepliesNotToItsText_data();
    void expectsTheAnswerToItsRepliesNotToItsText();
    void checksEachMessageAnswersTheFirstReplyAfterTheOneBefore_data();
    void checksEachMessageAnswersTheFirstReplyAfterTheOneBefore();
    void takesAReplyInFlightForEitherMessage_data();
    void takesAReplyInFlightForEitherMessage();
    void sendsInjectedBytesAtAnyTime();
    void streamsTextUntilStopped();
    void unplugHangsUpTheLine();
    void hookHangsUpAfterItsReply();
    void stopsPromptlyWithRepliesPending();
    void waitGivesUpAfterTimeout();

private:
    QList<QByteArray> flashThreeBlocks(Line &line);
};

QList<QByteArray> tst_BootSim::flashThreeBlocks(Line &line)
{
    QList<QByteArray> replies;
    line.write(kFirmwareInfo);
    for (const QByteArray &frame : { kBootMode, kBlock1, kBlock2, kBlock3Last, kCmd34, kCmd35 }) {
        line.write(frame);
        replies << line.readUntilQuiet();
    }
    return replies;
}

void tst_BootSim::computesModbusCrc_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("crc");

    QTest::newRow("check value") << QByteArray("123456789") << 0x4B37;
    QTest::newRow("no bytes") << QByteArray() << 0xFFFF;
    QTest::newRow("command 34") << kCmd34.left(6) << 0xC98B;
    QTest::newRow("block 1 of 0xFF") << kBlock1.chopped(2) << 0xCD32;
}

void tst_BootSim::computesModbusCrc()
{
    QFETCH(QByteArray, data);
    QFETCH(int, crc);
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(data.constData());
    QCOMPARE(int(BootSim::crc16(bytes, std::size_t(data.size()))), crc);
}

void tst_BootSim::recordsCleanThreeBlockRun()
{
    PtyPair pty;
    BootSim sim(pty);
    Line line(pty.slaveName());
    QVERIFY(line.isOpen());

    flashThreeBlocks(line);

    QVERIFY(sim.waitForMessages(7, kWait));
    QCOMPARE(names(sim.kinds()),
             QStringList(
                 { "FirmwareInfo", "BootMode", "Block", "Block", "LastBlock", "Cmd34", "Cmd35" }));
    QVERIFY2(sim.errors().empty(), sim.errorsText().c_str());
    QCOMPARE(toQt(sim.image()), kFullOfFF + ramp() + hex("01 02 03"));

    const std::vector<Message> messages = sim.messages();
    const QList<QByteArray> sent { kFirmwareInfo, kBootMode, kBlock1, kBlock2,
                                   kBlock3Last,   kCmd34,    kCmd35 };
    for (int i = 0; i < sent.size(); ++i) {
        QCOMPARE(toQt(messages[i].bytes), sent[i]);
        QCOMPARE(messages[i].index, std::size_t(i));
        QVERIFY(messages[i].firstByte <= messages[i].lastByte);
    }
    QCOMPARE(messages[2].block, 1);
    QCOMPARE(messages[3].block, 2);
    QCOMPARE(messages[3].length, 256);
    QCOMPARE(messages[4].block, 3);
    QCOMPARE(messages[4].length, 3);
    QCOMPARE(messages[5].command, std::uint8_t(0x34));
}

void tst_BootSim::answersEachMessageInOrder()
{
    PtyPair pty;
    BootSim sim(pty);
    Line line(pty.slaveName());

    const QList<QByteArray> replies = flashThreeBlocks(line);

    const QList<QByteArray> expected { kReady, kAck1, kAck2, kAck3, kAck34, kAck35 };
    QCOMPARE(replies, expected);
    const std::vector<BootSim::Written> written = sim.written();
    const std::vector<Message> messages = sim.messages();
    QCOMPARE(written.size(), std::size_t(expected.size()));
    for (int i = 0; i < expected.size(); ++i) {
        // Message 0 is the firmware-information request, which gets no answer.
        QCOMPARE(written[i].answering, long(i + 1));
        QCOMPARE(toQt(written[i].bytes), expected[i]);
        QVERIFY(written[i].at >= messages[i + 1].lastByte);
    }
}

void tst_BootSim::relabelsFullLastBlockWhenCommand34Follows()
{
    PtyPair pty;
    BootSim sim(pty);
    Line line(pty.slaveName());

    line.write(kBootMode);
    line.readUntilQuiet();
    line.write(kBlock1);
    QCOMPARE(line.readUntilQuiet(), kAck1);
    QCOMPARE(names(sim.kinds()), QStringList({ "BootMode", "Block" }));

    line.write(kCmd34);
    QCOMPARE(line.readUntilQuiet(), kAck34);
    QCOMPARE(names(sim.kinds()), QStringList({ "BootMode", "LastBlock", "Cmd34" }));
    QVERIFY2(sim.errors().empty(), sim.errorsText().c_str());
}

void tst_BootSim::reportsBrokenMessages_data()
{
    QTest::addColumn<QList<QByteArray>>("frames");
    QTest::addColumn<QStringList>("errors");

    const QByteArray header = hex("55 66 33 00 01 01 00");
    QTest::newRow("flipped CRC byte")
        << QList<QByteArray> { kBootMode, header + kFullOfFF + hex("CD 33") }
        << QStringList { "block 1: bad CRC 0xCD33, expected 0xCD32" };
    QTest::newRow("skipped block number")
        << QList<QByteArray> { kBootMode, kBlock1,
                               hex("55 66 33 00 03 01 00") + kFullOfFF + hex("75 11") }
        << QStringList { "block 3: expected block 2" };
    QTest::newRow("block 1 twice") << QList<QByteArray> { kBootMode, kBlock1, kBlock1 }
                                   << QStringList { "block 1: expected block 2" };
    QTest::newRow("wrong constant byte")
        << QList<QByteArray> { kBootMode, kBlock1, hex("55 66 34 00 02 AA 39 8B") }
        << QStringList { "command 0x34: bytes 3..5 are 00 02 AA, expected 00 01 AA" };
    QTest::newRow("impossible data length")
        << QList<QByteArray> { kBootMode, hex("55 66 33 00 01 01 2C") }
        << QStringList { "block 1: data length 300, expected 1..256" };
    QTest::newRow("short block followed by another")
        << QList<QByteArray> { kBootMode, hex("55 66 33 00 01 00 03 01 02 03 C1 B2"),
                               hex("55 66 33 00 02 01 00") + kFullOfFF + hex("89 01") }
        << QStringList {
               "block 2 follows block 1 of 3 bytes; only the last block may be shorter than 256"
           };
    QTest::newRow("garbage") << QList<QByteArray> { "Hello" }
                             << QStringList { "unknown bytes (5): 48 65 6C 6C 6F" };
    QTest::newRow("garbage between frames") << QList<QByteArray> { kBootMode, "xyz", kBlock1 }
                                            << QStringList { "unknown bytes (3): 78 79 7A" };
    QTest::newRow("unknown command byte")
        << QList<QByteArray> { kBootMode, hex("55 66 37 00 01 AA 8D 8B") }
        << QStringList { "unknown bytes (8): 55 66 37 00 01 AA 8D 8B" };
    QTest::newRow("block before ready")
        << QList<QByteArray> { kBlock1 }
        << QStringList { "block 1 with no acknowledgement pending, allowed only after 32" };
    QTest::newRow("command 34 after ready") << QList<QByteArray> {
        kBootMode, kCmd34
    } << QStringList { "command 0x34 after acknowledgement 32, allowed only after 33 to a block" };
    QTest::newRow("command 35 before 34")
        << QList<QByteArray> { kBootMode, kBlock1, kCmd35 }
        << QStringList { "command 0x35 after acknowledgement 33, allowed only after 34 or 36" };
    QTest::newRow("command 36 after a block")
        << QList<QByteArray> { kBootMode, kBlock1, kCmd36 }
        << QStringList { "command 0x36 after acknowledgement 33, allowed only after 32" };
    QTest::newRow("factory reset in order")
        << QList<QByteArray> { kBootMode, kCmd36, kCmd35 } << QStringList {};
    QTest::newRow("one-block image of three bytes")
        << QList<QByteArray> { kBootMode, hex("55 66 33 00 01 00 03 01 02 03 C1 B2"), kCmd34,
                               kCmd35 }
        << QStringList {};
}

void tst_BootSim::reportsBrokenMessages()
{
    QFETCH(QList<QByteArray>, frames);
    QFETCH(QStringList, errors);

    PtyPair pty;
    BootSim sim(pty);
    Line line(pty.slaveName());
    for (int i = 0; i < frames.size(); ++i) {
        line.write(frames[i]);
        QVERIFY(sim.waitForMessages(std::size_t(i + 1), kWait));
        line.readUntilQuiet();
    }
    QCOMPARE(sim.messages().size(), std::size_t(frames.size()));
    QCOMPARE(toQt(sim.errors()), errors);
}

void tst_BootSim::parsesFramesArrivingByteByByte()
{
    PtyPair pty;
    BootSim sim(pty);
    Line line(pty.slaveName());

    line.writeBytewise(kBootMode, 5ms);
    QCOMPARE(line.readUntilQuiet(), kReady);
    // A pause inside a frame is longer than a run of unknown bytes may rest.
    const BootSim::Clock::time_point block1Start = BootSim::Clock::now();
    line.writeBytewise(kBlock1.left(100), 1ms);
    std::this_thread::sleep_for(60ms);
    line.writeBytewise(kBlock1.mid(100), 1ms);
    QCOMPARE(line.readUntilQuiet(), kAck1);
    line.writeBytewise(kBlock2Last, 2ms);
    QCOMPARE(line.readUntilQuiet(), kAck2);

    QCOMPARE(names(sim.kinds()), QStringList({ "BootMode", "Block", "LastBlock" }));
    QVERIFY2(sim.errors().empty(), sim.errorsText().c_str());
    QCOMPARE(toQt(sim.image()), kFullOfFF + hex("01 02 03"));
    const Message block1 = sim.messages()[1];
    // From this side: a simulator late to read the first piece would shorten
    // the frame's own span.
    QVERIFY(block1.lastByte - block1Start >= 60ms);
    QVERIFY(block1.firstByte <= block1.lastByte);
}

void tst_BootSim::misbehavesAsScripted_data()
{
    QTest::addColumn<BootSim::Hook>("hook");
    QTest::addColumn<QList<QByteArray>>("frames");
    QTest::addColumn<QList<QByteArray>>("replies");

    using Sim = BootSim;
    const QByteArray text = kBanner;
    QTest::newRow("silent") << Sim::Hook([](const Message &) { return Sim::silence(); })
                            << QList<QByteArray> { kBootMode } << QList<QByteArray> { "" };
    QTest::newRow("silent from message 2")
        << Sim::silentFrom(2) << QList<QByteArray> { kBootMode, kBlock1, kBlock2 }
        << QList<QByteArray> { kReady, kAck1, "" };
    QTest::newRow("behaves again after one silence")
        << Sim::Hook([](const Message &m) { return m.index == 1 ? Sim::silence() : Sim::reply(m); })
        << QList<QByteArray> { kBootMode, kBlock1, kBootMode, kBlock1 }
        << QList<QByteArray> { kReady, "", kReady, kAck1 };
    QTest::newRow("text instead of the reply")
        << Sim::Hook([](const Message &) { return Sim::Action().then(Sim::text(kBanner)); })
        << QList<QByteArray> { kBootMode } << QList<QByteArray> { text };
    QTest::newRow("text before the reply") << Sim::Hook([](const Message &m) {
        return Sim::Action().then(Sim::text(kBanner)).then(Sim::reply(m));
    }) << QList<QByteArray> { kBootMode } << QList<QByteArray> { text + kReady };
    QTest::newRow("text after the reply")
        << Sim::Hook([](const Message &m) { return Sim::reply(m).then(Sim::text(kBanner)); })
        << QList<QByteArray> { kBootMode } << QList<QByteArray> { kReady + text };
    QTest::newRow("firmware information answered") << Sim::Hook([](const Message &m) {
        return m.kind == Kind::FirmwareInfo ? Sim::Action().then(Sim::text("KZ73c\r\n"))
                                            : Sim::reply(m);
    }) << QList<QByteArray> { kFirmwareInfo, kBootMode }
                                                   << QList<QByteArray> { "KZ73c\r\n", kReady };
    QTest::newRow("repeated reply")
        << Sim::Hook([](const Message &m) { return Sim::repeated(Sim::standardReply(m), 2, 30ms); })
        << QList<QByteArray> { kBootMode } << QList<QByteArray> { kReady + kReady };
    QTest::newRow("split reply") << Sim::Hook(
        [](const Message &m) { return Sim::split(Sim::standardReply(m), 3, 30ms); })
                                 << QList<QByteArray> { kBootMode } << QList<QByteArray> { kReady };
    QTest::newRow("35 early, after block 2") << Sim::Hook([](const Message &m) {
        return m.block == 2 ? Sim::Action().then(Sim::ack(0x35)) : Sim::reply(m);
    }) << QList<QByteArray> { kBootMode, kBlock1, kBlock2 }
                                             << QList<QByteArray> { kReady, kAck1, kAck35 };
    QTest::newRow("stray 33") << Sim::Hook([](const Message &m) {
        return m.block == 1 ? Sim::reply(m).then(Sim::ack(0x33, 7)) : Sim::reply(m);
    }) << QList<QByteArray> { kBootMode, kBlock1 }
                              << QList<QByteArray> { kReady, kAck1 + hex("55 66 33 00 07 00") };
    QTest::newRow("garbage after the reply") << Sim::Hook([](const Message &m) {
        return Sim::reply(m).then({ 0x00, 0xFE, 0x7F });
    }) << QList<QByteArray> { kBootMode } << QList<QByteArray> { kReady + hex("00 FE 7F") };
    QTest::newRow("reply to block 1 held until after the next")
        << Sim::Hook([](const Message &m) {
               return m.block == 1 ? Sim::held(Sim::reply(m)) : Sim::reply(m);
           })
        << QList<QByteArray> { kBootMode, kBlock1, kBlock2 }
        << QList<QByteArray> { kReady, "", kAck2 + kAck1 };
}

void tst_BootSim::misbehavesAsScripted()
{
    QFETCH(BootSim::Hook, hook);
    QFETCH(QList<QByteArray>, frames);
    QFETCH(QList<QByteArray>, replies);

    PtyPair pty;
    BootSim sim(pty);
    sim.script(hook);
    Line line(pty.slaveName());
    QList<QByteArray> got;
    for (const QByteArray &frame : frames) {
        line.write(frame);
        got << line.readUntilQuiet();
    }
    QCOMPARE(got, replies);
}

void tst_BootSim::expectsTheAnswerToItsRepliesNotToItsText_data()
{
    QTest::addColumn<BootSim::Action>("answer"); // to block 1, in place of its acknowledgement
    QTest::addColumn<bool>("block2Expected");

    using Sim = BootSim;
    const Sim::Bytes printed = Sim::text("pin Uf3 low\r\n");
    QTest::newRow("text spelling 33") << Sim::Action().then(printed) << false;
    QTest::newRow("text spelling 33, cut after the code") << Sim::split(printed, 7, 20ms) << false;
    QTest::newRow("text spelling 33 at the end of a write")
        << Sim::Action().then(Sim::text("pin Uf3")).then(Sim::text(" low\r\n"), 20ms) << false;
    QTest::newRow("a line ending in 33, then a quiet line")
        << Sim::Action().then(Sim::text("fw id KZ73c-Uf3\r\n")) << false;
    QTest::newRow("a line ending in 33 with LF, then a quiet line")
        << Sim::Action().then(Sim::text("mode Uf3\n")) << false;
    QTest::newRow("33 and two bytes of text, then a quiet line")
        << Sim::Action().then(Sim::text("Uf3ok")) << true;
    QTest::newRow("acknowledgement 33") << Sim::Action().then(Sim::ack(0x33)) << true;
    QTest::newRow("acknowledgement 33 a byte at a time")
        << Sim::byteByByte(Sim::ack(0x33), 5ms) << true;
    QTest::newRow("acknowledgement 33 after text")
        << Sim::Action().then(printed).then(Sim::ack(0x33)) << true;
    QTest::newRow("acknowledgement 33 with printable number bytes")
        << Sim::Action().then(Sim::Bytes { 0x55, 0x66, 0x33, 0x20, 0x41, 0x00 }) << true;
}

// Text the chip prints may spell a reply code; only a reply is one that a
// message may answer.
void tst_BootSim::expectsTheAnswerToItsRepliesNotToItsText()
{
    QFETCH(BootSim::Action, answer);
    QFETCH(bool, block2Expected);

    PtyPair pty;
    BootSim sim(pty);
    sim.script([answer](const Message &m) { return m.block == 1 ? answer : BootSim::reply(m); });
    Line line(pty.slaveName());
    line.write(kBootMode);
    QCOMPARE(line.readUntilQuiet(), kReady);
    line.write(kBlock1);
    QVERIFY(sim.waitFor([&] { return sim.written().size() == 1 + answer.writes.size(); }, kWait));
    // Longer than the program waits before it takes a held code as it stands.
    line.readUntilQuiet(300);
    line.write(kBlock2Last);
    QVERIFY(sim.waitForMessages(3, kWait));
    const QStringList noAnswer {
        "block 2 with no acknowledgement pending, allowed only after 32 or 33"
    };
    QCOMPARE(toQt(sim.errors()), block2Expected ? QStringList() : noAnswer);
}

void tst_BootSim::checksEachMessageAnswersTheFirstReplyAfterTheOneBefore_data()
{
    QTest::addColumn<BootSim::Hook>("hook");
    QTest::addColumn<QList<Step>>("steps");
    QTest::addColumn<QStringList>("errors");

    using Sim = BootSim;
    const Sim::Hook standard;
    const QByteArray oneBlockImage = hex("55 66 33 00 01 00 03 01 02 03 C1 B2");
    const QString noAckForBlock2
        = "block 2 with no acknowledgement pending, allowed only after 32 or 33";

    QTest::newRow("each after its answer")
        << standard
        << QList<Step> { { kBootMode }, { kBlock1 }, { kBlock2Last }, { kCmd34 }, { kCmd35 } }
        << QStringList();
    QTest::newRow("early: block 2 before the answer to block 1") << Sim::Hook([](const Message &m) {
        return m.block == 1 ? Sim::Action().then(Sim::standardReply(m), 400ms) : Sim::reply(m);
    }) << QList<Step> { { kBootMode }, { kBlock1 }, { kBlock2Last, kRead } }
                                                                 << QStringList { noAckForBlock2 };
    QTest::newRow("early: the answer came before its message") << Sim::Hook([](const Message &m) {
        if (m.kind == Kind::BootMode)
            return Sim::Action().then(Sim::ack(0x32)).then(Sim::ack(0x33));
        return m.block == 1 ? Sim::silence() : Sim::reply(m);
    }) << QList<Step> { { kBootMode }, { kBlock1 }, { kBlock2Last } }
                                                               << QStringList { noAckForBlock2 };
    QTest::newRow("late: the answer to block 1 held until after block 2")
        << Sim::Hook([](const Message &m) {
               return m.block == 1 ? Sim::held(Sim::reply(m)) : Sim::reply(m);
           })
        << QList<Step> { { kBootMode }, { kBlock1 }, { kBlock2Last }, { kCmd34 } }
        << QStringList { noAckForBlock2 };
    // Right after the reply, which may then have reached the program after the
    // message before: only one message answers it.
    QTest::newRow("twice: two blocks on one ready")
        << standard << QList<Step> { { kBootMode }, { kBlock1 + kBlock2Last, kChunk }, { kCmd34 } }
        << QStringList { noAckForBlock2 };
    QTest::newRow("twice: command 34 twice on one acknowledgement")
        << standard << QList<Step> { { kBootMode }, { oneBlockImage }, { kCmd34 + kCmd34, kChunk } }
        << QStringList {
               "command 0x34 with no acknowledgement pending, allowed only after 33 to a block"
           };
    QTest::newRow("never: command 34 after a block with no answer")
        << Sim::silentFrom(2)
        << QList<Step> { { kBootMode }, { kBlock1 }, { kBlock2Last }, { kCmd34 } }
        << QStringList { "command 0x34 with no acknowledgement pending, allowed only after 33" };
    const Sim::Hook thenReady = [](const Message &m) {
        return m.block == 1 ? Sim::reply(m).then(Sim::ack(0x32)) : Sim::reply(m);
    };
    QTest::newRow("a second reply takes no step")
        << thenReady << QList<Step> { { kBootMode }, { kBlock1 }, { kBlock1 } }
        << QStringList { "block 1: expected block 2" };
    QTest::newRow("the first reply takes the step")
        << thenReady << QList<Step> { { kBootMode }, { kBlock1 }, { kBlock2Last }, { kCmd34 } }
        << QStringList();
    QTest::newRow("a 33 before any block takes no step") << Sim::Hook([](const Message &m) {
        return m.kind == Kind::BootMode ? Sim::Action().then(Sim::ack(0x33, 3)).then(Sim::ack(0x32))
                                        : Sim::reply(m);
    }) << QList<Step> { { kBootMode }, { kBlock1 } } << QStringList();
    QTest::newRow("a reply that may lead to no such message takes no step")
        << Sim::Hook([](const Message &m) {
               return m.kind == Kind::BootMode
                   ? Sim::Action().then(Sim::ack(0x33)).then(Sim::ack(0x32))
                   : Sim::reply(m);
           })
        << QList<Step> { { kBootMode }, { kCmd36 }, { kCmd35 } } << QStringList();
    QTest::newRow("a reply that may lead to no such message answers none")
        << Sim::Hook([](const Message &m) {
               return m.kind == Kind::BootMode ? Sim::Action().then(Sim::ack(0x35)) : Sim::reply(m);
           })
        << QList<Step> { { kBootMode }, { kCmd36 } }
        << QStringList { "command 0x36 after acknowledgement 35, allowed only after 32" };
    QTest::newRow("the boot-mode request starts anew")
        << standard << QList<Step> { { kBootMode }, { kBlock1 }, { kBootMode }, { kBlock1 } }
        << QStringList();
    QTest::newRow("the boot-mode request leaves the reply before it behind")
        << Sim::Hook([](const Message &m) { return m.index == 2 ? Sim::silence() : Sim::reply(m); })
        << QList<Step> { { kBootMode }, { kBlock1 }, { kBootMode }, { kBlock2Last } }
        << QStringList { "block 2 with no acknowledgement pending, allowed only after 32" };
    QTest::newRow("the firmware-information request changes nothing")
        << standard
        << QList<Step> { { kBootMode }, { kBlock1 }, { kFirmwareInfo }, { kBlock2Last, 0 } }
        << QStringList();
    const auto block1Printed = [](const Sim::Action &printed) {
        return Sim::Hook(
            [printed](const Message &m) { return m.block == 1 ? printed : Sim::reply(m); });
    };
    QTest::newRow("a code alone before a quiet line is a reply")
        << block1Printed(Sim::Action().then(Sim::text("Uf3")))
        << QList<Step> { { kBootMode }, { kBlock1 }, { kBlock2Last } } << QStringList();
    QTest::newRow("a code and CR LF before a quiet line is text")
        << block1Printed(Sim::Action().then(Sim::text("Uf3\r\n")))
        << QList<Step> { { kBootMode }, { kBlock1 }, { kBlock2Last } }
        << QStringList { noAckForBlock2 };
    // Block 2 follows the code at once, long before the line goes quiet.
    QTest::newRow("a code is no reply before the line has gone quiet")
        << block1Printed(Sim::Action().then(Sim::text("Uf3")).then(Sim::text("ok"), 100ms))
        << QList<Step> { { kBootMode }, { kBlock1 }, { kBlock2Last, kChunk } }
        << QStringList { noAckForBlock2 };
}

// The test is the program: it writes each step's frame once it has read what
// the step asks for.
void tst_BootSim::checksEachMessageAnswersTheFirstReplyAfterTheOneBefore()
{
    QFETCH(BootSim::Hook, hook);
    QFETCH(QList<Step>, steps);
    QFETCH(QStringList, errors);

    PtyPair pty;
    BootSim sim(pty);
    sim.script(hook);
    Line line(pty.slaveName());
    std::size_t written = 0;
    const auto received = [&] {
        std::size_t size = 0;
        for (const Message &m : sim.messages())
            size += m.bytes.size();
        return size == written;
    };
    for (const Step &step : steps) {
        if (step.read == kChunk)
            QVERIFY(!line.readChunk(1000).isEmpty());
        else if (step.read > 0)
            line.readUntilQuiet(step.read);
        line.write(step.frame);
        written += std::size_t(step.frame.size());
        QVERIFY(sim.waitFor(received, kWait));
    }
    QCOMPARE(toQt(sim.errors()), errors);
}

// A reply written just before a message arrived may have reached the program
// before it wrote the message, or after: the message after may answer it.
// Written well before, it reached the program in time.
void tst_BootSim::takesAReplyInFlightForEitherMessage_data()
{
    QTest::addColumn<int>("sentBeforeMs"); // before block 1
    QTest::addColumn<QStringList>("errors");

    QTest::newRow("just before") << 0 << QStringList();
    QTest::newRow("well before") << 400
                                 << QStringList {
                                        "block 2 with no acknowledgement pending, allowed "
                                        "only after 32 or 33"
                                    };
}

void tst_BootSim::takesAReplyInFlightForEitherMessage()
{
    QFETCH(int, sentBeforeMs);
    QFETCH(QStringList, errors);

    PtyPair pty;
    BootSim sim(pty);
    sim.script(
        [](const Message &m) { return m.block == 1 ? BootSim::silence() : BootSim::reply(m); });
    Line line(pty.slaveName());
    line.write(kBootMode);
    QCOMPARE(line.readUntilQuiet(), kReady);
    sim.send(BootSim::ack(0x33));
    QVERIFY(sim.waitFor([&] { return sim.written().size() == 2; }, kWait));
    std::this_thread::sleep_for(std::chrono::milliseconds(sentBeforeMs));
    line.write(kBlock1);
    line.readUntilQuiet();
    line.write(kBlock2Last);
    QVERIFY(sim.waitForMessages(3, kWait));
    QCOMPARE(toQt(sim.errors()), errors);
}

void tst_BootSim::splitsReplyOverTwoReads()
{
    PtyPair pty;
    BootSim sim(pty);
    sim.script([](const Message &m) { return BootSim::split(BootSim::standardReply(m), 2, 80ms); });
    Line line(pty.slaveName());

    // Timed from the request, which both writes follow: a reader or a
    // simulator scheduled late after the first write would shorten the gap.
    const BootSim::Clock::time_point asked = BootSim::Clock::now();
    line.write(kBootMode);
    QCOMPARE(line.readChunk(1000), hex("55 66"));
    QCOMPARE(line.readChunk(1000), hex("32 00 01 00"));
    const auto heard = BootSim::Clock::now() - asked;
    QVERIFY2(heard >= 80ms,
             qPrintable(QString::number(
                 std::chrono::duration_cast<std::chrono::milliseconds>(heard).count())));

    const std::vector<BootSim::Written> written = sim.written();
    QCOMPARE(written.size(), std::size_t(2));
    QVERIFY(written[1].at - asked >= 80ms);
}

void tst_BootSim::sendsInjectedBytesAtAnyTime()
{
    PtyPair pty;
    BootSim sim(pty);
    Line line(pty.slaveName());

    sim.send("Hello-World!\r\n");
    QCOMPARE(line.readUntilQuiet(), QByteArray("Hello-World!\r\n"));
    sim.send(BootSim::Bytes { 0x55, 0x66, 0x33 });
    QCOMPARE(line.readUntilQuiet(), hex("55 66 33"));

    const std::vector<BootSim::Written> written = sim.written();
    QCOMPARE(written.size(), std::size_t(2));
    QCOMPARE(written[0].answering, -1L);
}

void tst_BootSim::streamsTextUntilStopped()
{
    PtyPair pty;
    BootSim sim(pty);
    Line line(pty.slaveName());

    sim.startStream(BootSim::text("tick\n"), 10ms);
    QByteArray received;
    QElapsedTimer waited;
    waited.start();
    while (received.count("tick\n") < 5 && waited.elapsed() < 2000)
        received += line.readChunk(100);
    QVERIFY2(received.count("tick\n") >= 5, received.constData());

    sim.stopStream();
    line.readUntilQuiet();
    QCOMPARE(line.readUntilQuiet(), QByteArray());
}

void tst_BootSim::unplugHangsUpTheLine()
{
    PtyPair pty;
    BootSim sim(pty);
    Line line(pty.slaveName());

    sim.unplug();
    QVERIFY(sim.hungUp());
    QVERIFY(line.waitForEvents(1000) & POLLHUP);
}

void tst_BootSim::hookHangsUpAfterItsReply()
{
    PtyPair pty;
    BootSim sim(pty);
    sim.script([](const Message &m) {
        BootSim::Action action = BootSim::reply(m);
        action.hangUp = m.block == 1;
        return action;
    });
    Line line(pty.slaveName());

    line.write(kBootMode);
    QCOMPARE(line.readUntilQuiet(), kReady);
    QVERIFY(!(line.waitForEvents(0) & POLLHUP));
    line.write(kBlock1);
    QVERIFY(sim.waitFor([&] { return sim.hungUp(); }, kWait));
    QCOMPARE(toQt(sim.written().back().bytes), kAck1);
    QVERIFY(line.waitForEvents(1000) & POLLHUP);
}

void tst_BootSim::stopsPromptlyWithRepliesPending()
{
    PtyPair pty;
    auto sim = std::make_unique<BootSim>(pty);
    sim->script([](const Message &m) { return BootSim::split(BootSim::standardReply(m), 2, 10s); });
    Line line(pty.slaveName());
    line.write(kBootMode);
    QCOMPARE(line.readChunk(1000), hex("55 66"));

    QElapsedTimer stopping;
    stopping.start();
    sim.reset();
    // Far below the 10 s the second half still had to wait.
    QVERIFY2(stopping.elapsed() < 1000, qPrintable(QString::number(stopping.elapsed())));
}

void tst_BootSim::waitGivesUpAfterTimeout()
{
    PtyPair pty;
    BootSim sim(pty);

    QVERIFY(!sim.waitForMessages(1, 50ms));
    QVERIFY(!sim.waitFor([&] { return !sim.messages().empty(); }, 50ms));
    Line line(pty.slaveName());
    line.write(kFirmwareInfo);
    QVERIFY(sim.waitFor([&] { return !sim.messages().empty(); }, kWait));
}

QTEST_APPLESS_MAIN(tst_BootSim)
#include "tst_bootsim.moc"
