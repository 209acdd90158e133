/*
 * Checks the oracle's judgement against sessions written by hand, without a port or any waiting:
 * the times are only stamps. Script collects program messages, chip writes, clicks and the close
 * in one Session, each stamped in milliseconds from a common start, and session() hands out a copy
 * with its end set. The data function turns these into rows with the expected verdict, and the
 * test passes each to oracle::judge. Several rows come in pairs that differ in one detail, so an
 * oracle that accepts or rejects too much fails one of the two.
 */
#include "chipmodel.h"
#include "protocoloracle.h"

#include <QTest>

using namespace std::chrono_literals;
using Kind = ChipModel::Kind;
using Bytes = ChipModel::Bytes;
using Clock = ChipModel::Clock;

namespace {

// A session written out by hand: the oracle must reject the faults the whole
// runs exist to find, and accept what the protocol allows, whatever the
// program behind it.
class Script
{
public:
    Script()
    {
        s.start = t0;
        s.image = Bytes(300, 0xA5); // two blocks
    }

    Clock::time_point at(double ms) const
    {
        return t0
            + std::chrono::duration_cast<Clock::duration>(
                   std::chrono::duration<double, std::milli>(ms));
    }
    // block counts from 1 and shapes the bytes for Kind::Block alone; the other kinds just record
    // the default 0.
    Script &program(Kind kind, double ms, int block = 0)
    {
        Bytes b;
        if (kind == Kind::FirmwareInfo || kind == Kind::BootMode) {
            b = { 0x10, std::uint8_t(kind == Kind::BootMode ? 0x66 : 0x05) };
        } else if (kind == Kind::Block) {
            // Holds for a two-block image only: block 1 is 256 bytes, block 2 the remaining 300 -
            // 256 = 44. Block 2 therefore starts 55 66 33 00 02 00 2c, followed by image bytes 256
            // to 299.
            const std::size_t length = block == 1 ? 256 : s.image.size() - 256;
            b = { 0x55,
                  0x66,
                  0x33,
                  0x00,
                  std::uint8_t(block),
                  std::uint8_t(length >> 8),
                  std::uint8_t(length) };
            b.insert(b.end(), s.image.begin() + (block - 1) * 256,
                     s.image.begin() + long((block - 1) * 256 + length));
        } else {
            b = { 0x55,
                  0x66,
                  std::uint8_t(kind == Kind::Cmd34 ? 0x34 : kind == Kind::Cmd35 ? 0x35 : 0x36),
                  0x00,
                  0x01,
                  0xAA };
        }
        if (b[0] == 0x55) {
            // The CRC covers everything before it, so it is computed before its own two bytes go
            // on, high byte first. Block 2 ends up 7 + 44 + 2 = 53 bytes long; the two-byte
            // messages that start with 10 carry none.
            const std::uint16_t crc = ChipModel::crc16(b.data(), b.size());
            b.push_back(std::uint8_t(crc >> 8));
            b.push_back(std::uint8_t(crc));
        }
        s.chip.messages.push_back({ kind, b, block, at(ms), at(ms + 0.05) });
        return *this;
    }
    Script &chip(Bytes bytes, double ms)
    {
        s.chip.writes.push_back({ std::move(bytes), at(ms), at(ms + 0.02) });
        return *this;
    }
    Script &click(bool factoryReset, double ms, std::vector<std::string> lines)
    {
        s.runs.push_back({ factoryReset, at(ms), std::move(lines) });
        return *this;
    }
    Script &closeAt(double ms)
    {
        s.closeBegan = at(ms);
        return *this;
    }
    // The copy lets a row take a session and then go on adding to the same Script.
    oracle::Session session(double endMs)
    {
        s.end = at(endMs);
        return s;
    }

private:
    // Copied along with the Script, so a row built on Script(s) keeps the same time base.
    Clock::time_point t0 = Clock::now();
    oracle::Session s;
};

Bytes ack(std::uint8_t code, std::uint8_t low = 1) { return ChipModel::reply(code, 0, low); }

Bytes joined(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::string kCompleted = "Flashing completed.";
const std::string kFlashLeftEarly = "Chip left boot mode early: flashing incomplete (block 1 of 2)";
const std::string kResetLeftEarly = "Chip left boot mode early: factory reset not done";

// A flash of two blocks up to block 2, the chip answering at once.
Script flashToBlock2()
{
    // Ends with block 2 unanswered at 101.8 ms; the caller adds the chip's next write and what
    // follows from it.
    Script s;
    s.program(Kind::FirmwareInfo, 0).click(false, 1, {}).program(Kind::BootMode, 1.1);
    s.chip(ack(0x32), 1.2).program(Kind::Block, 101.5, 1).chip(ack(0x33), 101.6);
    s.program(Kind::Block, 101.8, 2);
    return s;
}

} // namespace

Q_DECLARE_METATYPE(oracle::Session)

class tst_ProtocolOracle : public QObject
{
    Q_OBJECT

private slots:
    void judgesByTheProtocol_data();
    void judgesByTheProtocol();
};

void tst_ProtocolOracle::judgesByTheProtocol_data()
{
    QTest::addColumn<oracle::Session>("session");
    QTest::addColumn<bool>("accepted");

    {
        Script s = flashToBlock2();
        s.chip(ack(0x33, 2), 102).program(Kind::Cmd34, 102.3).chip(ack(0x34), 102.4);
        s.program(Kind::Cmd35, 102.7).chip(ack(0x35), 102.8);
        oracle::Session session = s.session(2000);
        // The same traffic is judged under two closing lines, and only the line that fits it may
        // pass.
        session.runs[0].sendLines = { kCompleted };
        QTest::newRow("a flash answered in turn completes") << session << true;
        session.runs[0].sendLines = { kFlashLeftEarly };
        QTest::newRow("a flash answered in turn is not left early") << session << false;
    }
    {
        Script s = flashToBlock2();
        s.chip(ack(0x33, 2), 102).program(Kind::Cmd34, 102.3).chip(ack(0x35), 102.4);
        oracle::Session session = s.session(2000);
        session.runs[0].sendLines = { kCompleted };
        QTest::newRow("command 34 answered by 35 completes nothing") << session << false;
        session.runs[0].sendLines = { kFlashLeftEarly };
        QTest::newRow("command 34 answered by 35 is left early") << session << true;
    }
    {
        // The 36 came with the ready, before command 36 was written.
        Script s;
        s.program(Kind::FirmwareInfo, 0).click(true, 1, {}).program(Kind::BootMode, 1.1);
        s.chip(joined(ack(0x32), ack(0x36)), 1.2).program(Kind::Cmd36, 101.5);
        // Works on a copy, since s goes on below with a 35 as the answer to command 36.
        QTest::newRow("a stale 36 answered")
            << Script(s).program(Kind::Cmd35, 101.7).session(2000) << false;
        s.chip(ack(0x35), 101.6);
        oracle::Session session = s.session(2000);
        session.runs[0].sendLines = { kCompleted };
        QTest::newRow("a factory reset left early called complete") << session << false;
        session.runs[0].sendLines = { kResetLeftEarly };
        QTest::newRow("a factory reset left early") << session << true;
    }
    {
        // The 33 came with the ready, before block 1 was written.
        Script s;
        s.program(Kind::FirmwareInfo, 0).click(false, 1, {}).program(Kind::BootMode, 1.1);
        s.chip(joined(ack(0x32), ack(0x33)), 1.2).program(Kind::Block, 101.5, 1);
        // Block 2 goes out at 111.5 ms, but the 33 that could answer block 1 comes at 111.6, so
        // the early 33 was taken for it.
        QTest::newRow("a stale 33 answered")
            << s.program(Kind::Block, 111.5, 2).chip(ack(0x33), 111.6).session(2000) << false;
    }
    {
        Script s = flashToBlock2();
        s.chip(joined(ack(0x33, 2), ack(0x33, 2)), 102).program(Kind::Cmd34, 102.3);
        // This session has to be taken first: the next row adds a second command 34 to s itself.
        QTest::newRow("a repeated 33 answered once") << s.session(2000) << true;
        QTest::newRow("a repeated 33 answered twice")
            << s.program(Kind::Cmd34, 102.6).session(2000) << false;
    }
    {
        // A 33 the chip wrote as the program wrote block 2: either order holds.
        Script s;
        s.program(Kind::FirmwareInfo, 0).click(false, 1, {}).program(Kind::BootMode, 1.1);
        s.chip(ack(0x32), 1.2).program(Kind::Block, 101.5, 1).chip(ack(0x33), 101.6);
        // The write spans 101.79 to 101.81 ms and block 2 starts at 101.8, so the two overlap and
        // their order cannot be told.
        s.chip(ack(0x33, 2), 101.79).program(Kind::Block, 101.8, 2);
        QTest::newRow("a 33 crossing block 2, taken as its answer")
            << Script(s).program(Kind::Cmd34, 102).session(2000) << true;
        QTest::newRow("a 33 crossing block 2, left alone") << s.session(2000) << true;
    }
    {
        Script s = flashToBlock2();
        s.chip(ack(0x33, 2), 102);
        // Nothing follows the reply for almost 1900 ms. In the next row the close begins 0.5 ms
        // after it, too soon to demand an answer.
        QTest::newRow("a 33 after the last block unanswered") << s.session(2000) << false;
        QTest::newRow("a 33 just before the close unanswered")
            << Script(s).closeAt(102.5).session(2000) << true;
    }
    {
        Script s;
        s.program(Kind::FirmwareInfo, 0).click(false, 1, {}).program(Kind::BootMode, 1.1);
        s.chip(ack(0x32), 1.2).closeAt(50);
        QTest::newRow("block 1 written after the close began")
            << s.program(Kind::Block, 101.5, 1).session(200) << false;
    }
    {
        // 55 66 33 then quiet is a reply; then text follows it at once.
        Script s = flashToBlock2();
        s.chip({ 0x55, 0x66, 0x33 }, 102).program(Kind::Cmd34, 260);
        QTest::newRow("a code alone before a quiet line answered") << s.session(2000) << true;
        // The text comes 2 ms after the code, so 55 66 33 has to be read as text and command 34
        // answers nothing.
        Script t = flashToBlock2();
        t.chip({ 0x55, 0x66, 0x33 }, 102).chip({ 'a', 'b', 'c' }, 104).program(Kind::Cmd34, 260);
        QTest::newRow("a code that text follows answered") << t.session(2000) << false;
    }
}

void tst_ProtocolOracle::judgesByTheProtocol()
{
    QFETCH(oracle::Session, session);
    QFETCH(bool, accepted);
    const oracle::Verdict verdict = oracle::judge(session);
    std::string why;
    for (const std::string &v : verdict.violations)
        why += v + "\n";
    // An unexpected rejection prints the violations and the timeline; an unexpected acceptance has
    // only the timeline to show.
    QVERIFY2(verdict.ok() == accepted,
             (accepted ? "rejected: " + why + verdict.timeline : "accepted:\n" + verdict.timeline)
                 .c_str());
}

QTEST_APPLESS_MAIN(tst_ProtocolOracle)
#include "tst_protocoloracle.moc"
