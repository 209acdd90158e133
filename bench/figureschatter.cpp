// A chip printing lines at a 115200-baud line's capacity: CPU against cat, memory, GUI stalls.
#include "figures.h"

#include "catfloor.h"
#include "chattychip.h"
#include "cputime.h"
#include "figuresinternal.h"
#include "heartbeat.h"
#include "processcounts.h"
#include "readingthreadprobe.h"
#include "rig.h"

#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTest>
#include <QTextBlock>

using namespace std::chrono_literals;
using namespace figures;

namespace {

constexpr int kChatterBaud = 115200;
// Long lines, and short ones: the cost goes with the reads, not the bytes,
// and a line that fills the line's capacity in 12 bytes comes 960 times a
// second. The goals: two threads wake per read where cat has one, and a long
// line is also laid out.
struct ChatterCase
{
    std::size_t lineBytes;
    double floorRatioGoal;
};
constexpr ChatterCase kChatterCases[] = { { 58, 3 }, { 12, 2 } };
// Time for the Receive log to fill up, then the time measured at its limit.
constexpr auto kChatterFill = 60s;
constexpr auto kChatter = 60s;
// Seldom, so that the probe's own wake-ups cost little of the CPU measured;
// how late a tick comes is how long the GUI thread kept an event waiting.
constexpr auto kChatterHeartbeat = 50ms;
constexpr double kChatterGrowthGoalKb = 256;

// The chip numbers its lines; a line may show cut in two, and each is
// followed by an empty one, but those that start with a number count up by one.
bool chipLinesInOrder(const QPlainTextEdit *log)
{
    static const QRegularExpression number(QStringLiteral("^T(\\d+) "));
    long expected = -1;
    for (QTextBlock b = log->document()->firstBlock(); b.isValid(); b = b.next()) {
        const QRegularExpressionMatch m = number.match(b.text());
        if (!m.hasMatch())
            continue;
        const long n = m.captured(1).toLong();
        if (expected >= 0 && n != expected)
            return false;
        expected = n + 1;
    }
    return expected >= 0;
}

std::vector<Row> chatterAgainstCat(const ChatterCase &chatter)
{
    Rig rig;
    const ReadingThreadProbe reading(rig.window());
    const auto *log = rig.child<QPlainTextEdit>("plainTextEditReceive");
    const auto start = BenchClock::now();
    const ChattyChip chip(rig.line().fd(), kChatterBaud, chatter.lineBytes,
                          kChatterFill + kChatter);
    const std::string name = std::to_string(chatter.lineBytes) + "-byte lines, "
        + fixed(1 / seconds(chip.linePeriod()), 0) + " a second, "
        + fixed(seconds(kChatter), 0, "s") + " at the log's limit";
    const auto full = [log] {
        return log->maximumBlockCount() > 0 && log->blockCount() >= log->maximumBlockCount();
    };
    if (!QTest::qWaitFor(full, int(std::chrono::milliseconds(kChatterFill).count())))
        return { failed(name, "the Receive log did not fill up") };
    const double filledAfter = seconds(BenchClock::now() - start);

    const Heartbeat heartbeat(kChatterHeartbeat, {});
    const CatFloor floor(kChatterBaud, chatter.lineBytes, kChatter + kChatterFill);
    const auto measured = BenchClock::now();
    const auto cpuStart = processCpuTime();
    const auto guiCpuStart = threadCpuTime();
    const CpuTime readingStart = reading.cpu();
    const CpuTime floorStart = floor.cpu();
    const long rssAtStart = statusKb("VmRSS");
    runEventLoopFor(kChatter / 2);
    const long rssAtHalf = statusKb("VmRSS");
    runEventLoopFor(kChatter / 2);
    const double wall = seconds(BenchClock::now() - measured);
    const double cpu = seconds(processCpuTime() - cpuStart);
    const double guiCpu = seconds(threadCpuTime() - guiCpuStart);
    const double readingCpu = seconds(reading.cpu() - readingStart);
    const double floorCpu = seconds(floor.cpu() - floorStart);
    const long rssAtEnd = statusKb("VmRSS");
    if (!chipLinesInOrder(log))
        return { failed(name, "the log lost or reordered lines") };

    const auto percent = [wall](double s) { return 100 * s / wall; };
    const double ratio = cpu / floorCpu;
    const double stallMs = milliseconds(heartbeat.longestGap() - kChatterHeartbeat);
    const long growth = rssAtEnd - rssAtHalf;
    return {
        info(name + ": the log full after", fixed(filledAfter, 0, "s")),
        info(name + ": CPU of one core", fixed(percent(cpu), 2, "%")),
        info(name + ":   GUI thread / reading thread / the rest",
             fixed(percent(guiCpu), 2) + " / " + fixed(percent(readingCpu), 2) + " / "
                 + fixed(percent(cpu - guiCpu - readingCpu), 2, "%")),
        info(name + ": cat of the same lines meanwhile, the floor",
             fixed(percent(floorCpu), 2, "%")),
        judged(name + ": CPU / floor", fixed(ratio, 2, "x"),
               "<= " + fixed(chatter.floorRatioGoal, 0, "x"), ratio <= chatter.floorRatioGoal),
        info(name + ": VmRSS at start / half-time / end",
             std::to_string(rssAtStart) + " / " + std::to_string(rssAtHalf) + " / "
                 + std::to_string(rssAtEnd) + " kB"),
        judged(name + ": VmRSS growth over the last " + fixed(seconds(kChatter / 2), 0, "s"),
               std::to_string(growth) + " kB", "< " + fixed(kChatterGrowthGoalKb, 0, "kB"),
               growth < kChatterGrowthGoalKb),
        judged(name + ": longest GUI-thread stall (a tick every "
                   + fixed(milliseconds(kChatterHeartbeat), 0, "ms") + " late by)",
               fixed(stallMs, 1, "ms"), "< " + fixed(kStallGoalMs, 0, "ms"),
               stallMs < kStallGoalMs),
    };
}

} // namespace

std::vector<Row> chattyChip()
{
    std::vector<Row> rows;
    for (const ChatterCase &chatter : kChatterCases) {
        const std::vector<Row> more = chatterAgainstCat(chatter);
        rows.insert(rows.end(), more.begin(), more.end());
    }
    return rows;
}
