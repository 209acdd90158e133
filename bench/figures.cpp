#include "figures.h"

#include "catfloor.h"
#include "chattychip.h"
#include "cputime.h"
#include "echofloor.h"
#include "flashstate.h"
#include "heartbeat.h"
#include "pacing.h"
#include "probes.h"
#include "processcounts.h"
#include "receivedtext.h"
#include "rig.h"
#include "sleepfloor.h"
#include "timedapplication.h"

#include <QEventLoop>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTest>
#include <QTextBlock>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <numeric>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using Kind = BootSim::Kind;
using Message = BootSim::Message;

namespace {

constexpr int kFlashBlocks = 24;
constexpr auto kFlashTimeout = 30s;
constexpr double kRatioGoal = 1.005;
// A reply's bytes this far apart cross the line while the program reads, so
// the shortest pauses end with a reply half there.
constexpr auto kReplyByteGap = 3ms;

constexpr int kLatencyBlocks = 150;
// Past the program's own pause by this much, a reply meets a reading thread
// that waits for it instead of one that still sleeps.
constexpr auto kIdleMargin = 20ms;
constexpr auto kLatencyTimeout = 90s;
constexpr double kLatencyGoalUs = 1000;

constexpr auto kSettle = 1s;
constexpr auto kIdle = 10s;
constexpr double kIdleGoalPercent = 0.1;

constexpr std::int64_t kMaxImageBytes = std::int64_t(kMaxBlocks) * kBlockSize;
constexpr int kBlocksBeforeStop = 3;
constexpr int kMemoryTimeoutMs = 10000;

constexpr int kFloodLines = 16384;
constexpr std::size_t kLineBytes = 64;
constexpr auto kHeartbeat = 5ms;
constexpr auto kFloodTimeout = 60s;
constexpr double kStallGoalMs = 100;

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

double seconds(std::chrono::duration<double> d) { return d.count(); }

double microseconds(BenchClock::time_point from, BenchClock::time_point to)
{
    return std::chrono::duration<double, std::micro>(to - from).count();
}

double milliseconds(std::chrono::duration<double, std::milli> d) { return d.count(); }

std::string pauseName(std::chrono::microseconds pause)
{
    return pause >= 1s ? fixed(seconds(pause), 0, "s") : fixed(milliseconds(pause), 0, "ms");
}

std::vector<Message> programMessages(const BootSim &sim)
{
    std::vector<Message> out;
    for (const Message &m : sim.messages()) {
        if (m.kind != Kind::FirmwareInfo)
            out.push_back(m);
    }
    return out;
}

// Empty when the simulator saw exactly a clean flash of that many blocks.
std::string flashProblem(const BootSim &sim, int blocks)
{
    if (!sim.errors().empty())
        return "simulator: " + sim.errors().front();
    if (pacing::kindsOf(programMessages(sim)) != pacing::kindsOf(pacing::flashMessages(blocks)))
        return "the messages are not those of a flash";
    return {};
}

// The acknowledgements these messages get are answered with no pause first.
bool answerStartsUnpacedStep(const Message &m)
{
    return m.kind == Kind::Block || m.kind == Kind::LastBlock || m.kind == Kind::Cmd34;
}

BootSim::Action replyOncePauseIsOver(const Message &m, int blocks)
{
    if (!answerStartsUnpacedStep(m))
        return BootSim::reply(m);
    const auto hold = std::chrono::ceil<std::chrono::milliseconds>(pacing::pauseAfter(m, blocks));
    return BootSim::Action().then(BootSim::standardReply(m), hold + kIdleMargin);
}

// A reply that starts an unpaced step, and the first byte of the answer.
struct Step
{
    BenchClock::time_point replyAt;
    BenchClock::time_point nextAt;
};

std::vector<Step> unpacedSteps(const BootSim &sim)
{
    const std::vector<Message> messages = sim.messages();
    std::vector<Step> out;
    for (const BootSim::Written &w : sim.written()) {
        const auto i = static_cast<std::size_t>(w.answering);
        if (w.answering < 0 || i + 1 >= messages.size() || !answerStartsUnpacedStep(messages[i]))
            continue;
        out.push_back({ w.at, messages[i + 1].firstByte });
    }
    return out;
}

// Listens where the window emits its receive texts, on the reading thread:
// when "ACK (33)" and "ACK (34)" went out (the reply has been read and
// classified by then, and not yet answered), and which thread that is, whose
// CPU time the scheduler keeps: a clock read for each text would cost that
// thread a system call that the program does not make.
class ReadingThreadProbe
{
public:
    explicit ReadingThreadProbe(MainWindow &window)
    {
        // Through a context of its own, so that the connection goes with the probe.
        QObject::connect(
            &window, &MainWindow::emitUpdateReceive, &m_context,
            [this](const QString &text) { note(text); }, Qt::DirectConnection);
    }

    std::vector<BenchClock::time_point> unpacedAcks() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_acks;
    }

    // Since the port opened; zero before the first text, or once the thread is gone.
    CpuTime cpu() const
    {
        const pid_t tid = m_tid;
        if (tid == 0)
            return {};
        std::ifstream schedstat("/proc/self/task/" + std::to_string(tid) + "/schedstat");
        long long ns = 0;
        schedstat >> ns;
        return std::chrono::nanoseconds(ns);
    }

private:
    void note(const QString &text)
    {
        if (m_tid == 0)
            m_tid = pid_t(::gettid());
        if (text != "ACK (33)" && text != "ACK (34)")
            return;
        const auto now = BenchClock::now();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_acks.push_back(now);
    }

    QObject m_context;
    mutable std::mutex m_mutex;
    std::vector<BenchClock::time_point> m_acks;
    std::atomic<pid_t> m_tid { 0 };
};

std::string spreadUs(const std::vector<double> &samples)
{
    return "p50 " + fixed(percentile(samples, 50), 0) + " / p99 "
        + fixed(percentile(samples, 99), 0) + " / max " + fixed(percentile(samples, 100), 0, "us");
}

std::string sampled(const std::string &what, std::size_t count)
{
    return what + " (" + std::to_string(count) + " samples)";
}

int blocksReceived(const BootSim &sim)
{
    int count = 0;
    for (const Message &m : sim.messages())
        count += m.kind == Kind::Block || m.kind == Kind::LastBlock;
    return count;
}

std::string chatterLine(int n)
{
    std::string line = "Line " + std::to_string(n) + ": sensor 41.5 C, fan 2300 rpm, status OK";
    line.resize(kLineBytes - 1, '.');
    return line + "\n";
}

// A chunk may end inside a line, which then spans two paragraphs: the last
// few are joined again before comparing.
bool showsAtEnd(const QPlainTextEdit *log, const QString &text)
{
    QString tail;
    for (QTextBlock b = log->document()->lastBlock(); b.isValid() && tail.size() < 2 * text.size();
         b = b.previous())
        tail.prepend(b.text());
    return tail.endsWith(text);
}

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

// The receive hand-offs (queued calls to the window) that the GUI thread
// started between from and to, and what they took.
struct GuiWork
{
    int count = 0;
    double totalMs = 0;
    double longestMs = 0;

    double meanMs() const { return count ? totalMs / count : 0; }
};

GuiWork handOffWork(const std::vector<TimedApplication::Delivery> &deliveries,
                    const QObject *window, BenchClock::time_point from, BenchClock::time_point to)
{
    GuiWork work;
    for (const TimedApplication::Delivery &d : deliveries) {
        if (d.receiver != window || d.type != QEvent::MetaCall || d.start < from || d.start > to)
            continue;
        const double ms = milliseconds(d.end - d.start);
        ++work.count;
        work.totalMs += ms;
        work.longestMs = std::max(work.longestMs, ms);
    }
    return work;
}

double meanOf(const std::vector<double> &samples)
{
    return samples.empty()
        ? 0
        : std::accumulate(samples.begin(), samples.end(), 0.0) / double(samples.size());
}

std::string meanP99Max(const std::vector<double> &us)
{
    return fixed(meanOf(us), 0) + " / " + fixed(percentile(us, 99), 0) + " / "
        + fixed(percentile(us, 100), 0, "us");
}

std::vector<std::chrono::microseconds> distinct(std::vector<std::chrono::microseconds> pauses)
{
    std::sort(pauses.begin(), pauses.end());
    pauses.erase(std::unique(pauses.begin(), pauses.end()), pauses.end());
    return pauses;
}

std::vector<double> lateUsAfter(std::chrono::microseconds pause,
                                const std::vector<SleepFloor::Sample> &floor)
{
    std::vector<double> late;
    for (const SleepFloor::Sample &s : floor) {
        if (s.pause == pause)
            late.push_back(s.lateUs);
    }
    return late;
}

// The flash's time beyond its pauses against what its pauses alone cost
// meanwhile: near 1, nothing but waking up late costs the flash time.
std::vector<Row> againstSleepFloor(const std::string &name, double overheadSeconds,
                                   const std::vector<SleepFloor::Sample> &floor)
{
    const std::vector<std::chrono::microseconds> pauses = pacing::flashPauses(kFlashBlocks);
    std::vector<Row> rows;
    std::vector<double> all;
    for (const std::chrono::microseconds pause : distinct(pauses)) {
        const std::vector<double> late = lateUsAfter(pause, floor);
        rows.push_back(
            info(sampled("  sleep lateness meanwhile, " + pauseName(pause) + " pauses", late.size())
                     + ": mean / p99 / max",
                 meanP99Max(late)));
        all.insert(all.end(), late.begin(), late.end());
    }
    rows.push_back(info(sampled("  sleep lateness meanwhile, all the flash's pauses", all.size())
                            + ": mean / p99 / max",
                        meanP99Max(all)));
    const double overheadMs = 1e3 * overheadSeconds;
    const double floorMs = double(pauses.size()) * meanOf(all) / 1e3;
    rows.push_back(info(name + ": total - pauses", fixed(overheadMs, 1, "ms")));
    rows.push_back(
        info(name + ": " + std::to_string(pauses.size()) + " pauses x mean sleep lateness",
             fixed(floorMs, 1, "ms")));
    rows.push_back(info(name + ": (total - pauses) / (pauses x mean sleep lateness)",
                        fixed(overheadMs / floorMs, 2)));
    return rows;
}

// The size of the flash figures' image: kFlashBlocks blocks, the last one short.
std::int64_t flashImageSize() { return std::int64_t(kFlashBlocks) * kBlockSize - kBlockSize / 2; }

// What the simulator spent writing each reply, from its first byte to its
// last, summed over the replies.
std::chrono::duration<double> replyTransferTime(const BootSim &sim)
{
    std::map<long, std::pair<BenchClock::time_point, BenchClock::time_point>> spans;
    for (const BootSim::Written &w : sim.written()) {
        if (w.answering < 0)
            continue;
        const auto [span, first] = spans.try_emplace(w.answering, w.at, w.at);
        if (!first)
            span->second.second = w.at;
    }
    std::chrono::duration<double> total {};
    for (const auto &[message, span] : spans)
        total += span.second - span.first;
    return total;
}

} // namespace

std::vector<Row> flashAgainstPauses()
{
    const std::string name = "flash of " + std::to_string(kFlashBlocks) + " blocks";
    Rig rig;
    const ReadingThreadProbe reading(rig.window());
    rig.chooseImage(rig.writeImageOfSize(flashImageSize()));
    const auto cpuStart = processCpuTime();
    const auto guiCpuStart = threadCpuTime();
    SleepFloor sleepFloor(pacing::flashPauses(kFlashBlocks));
    const auto start = BenchClock::now();
    rig.click("pushButtonSend");
    if (!rig.waitForRunEnd(kFlashTimeout))
        return { failed(name, "did not finish") };
    const auto end = BenchClock::now();
    const std::vector<SleepFloor::Sample> floor = sleepFloor.stop();
    const double cpu = seconds(processCpuTime() - cpuStart);
    const double guiCpu = seconds(threadCpuTime() - guiCpuStart);
    if (const std::string problem = flashProblem(rig.sim(), kFlashBlocks); !problem.empty())
        return { failed(name, problem) };

    const double total = seconds(end - start);
    const double lastMessage = seconds(programMessages(rig.sim()).back().lastByte - start);
    const double pauses = seconds(pacing::prescribedPauses(kFlashBlocks));
    const double ratio = total / pauses;
    const auto percentOfWall
        = [total](double cpuSeconds) { return fixed(100 * cpuSeconds / total, 2, "%"); };
    std::vector<Row> rows {
        info(name + ": click to \"Flashing completed.\"", fixed(total, 4, "s")),
        info(name + ": click to the simulator's last message", fixed(lastMessage, 4, "s")),
        info(name + ": pauses the pacing table prescribes", fixed(pauses, 4, "s")),
        judged(name + ": ratio total / pauses", fixed(ratio, 5), "<= " + fixed(kRatioGoal, 3),
               ratio <= kRatioGoal),
        info(name + ": CPU s / wall s",
             percentOfWall(cpu) + " (GUI thread " + percentOfWall(guiCpu) + ", reading thread "
                 + percentOfWall(seconds(reading.cpu())) + ")"),
    };
    const std::vector<Row> floorRows = againstSleepFloor(name, total - pauses, floor);
    rows.insert(rows.end(), floorRows.begin(), floorRows.end());
    return rows;
}

std::vector<Row> flashRepliesByteByByte()
{
    const std::string name = "flash of " + std::to_string(kFlashBlocks)
        + " blocks, replies a byte at a time " + fixed(milliseconds(kReplyByteGap), 0, "ms")
        + " apart";
    Rig rig;
    rig.sim().script([](const Message &m) {
        return BootSim::byteByByte(BootSim::standardReply(m), kReplyByteGap);
    });
    rig.chooseImage(rig.writeImageOfSize(flashImageSize()));
    const auto start = BenchClock::now();
    rig.click("pushButtonSend");
    if (!rig.waitForRunEnd(kFlashTimeout))
        return { failed(name, "did not finish") };
    const double total = seconds(BenchClock::now() - start);
    if (const std::string problem = flashProblem(rig.sim(), kFlashBlocks); !problem.empty())
        return { failed(name, problem) };

    const double pauses = seconds(pacing::prescribedPauses(kFlashBlocks));
    const double transfer = seconds(replyTransferTime(rig.sim()));
    const double ratio = total / (pauses + transfer);
    return {
        info(name + ": click to \"Flashing completed.\"", fixed(total, 4, "s")),
        info(name + ": the replies' own transfer time", fixed(transfer, 4, "s")),
        info(name + ": pauses + transfer time", fixed(pauses + transfer, 4, "s")),
        judged(name + ": ratio total / (pauses + transfer time)", fixed(ratio, 5),
               "<= " + fixed(kRatioGoal, 3), ratio <= kRatioGoal),
        info(name + ": total - pauses", fixed(1e3 * (total - pauses), 1, "ms")),
    };
}

std::vector<Row> replyLatency()
{
    const std::string name = "reply to next message, no pause due";
    Rig rig;
    rig.sim().script([](const Message &m) { return replyOncePauseIsOver(m, kLatencyBlocks); });
    const ReadingThreadProbe reading(rig.window());
    rig.chooseImage(rig.writeImageOfSize(std::int64_t(kLatencyBlocks) * kBlockSize));
    EchoFloor floor(std::chrono::ceil<std::chrono::milliseconds>(pacing::kAfterBlock)
                    + kIdleMargin);
    rig.click("pushButtonSend");
    const bool finished = rig.waitForRunEnd(kLatencyTimeout);
    const std::vector<double> floorUs = floor.stopUs();
    if (!finished)
        return { failed(name, "did not finish") };
    if (const std::string problem = flashProblem(rig.sim(), kLatencyBlocks); !problem.empty())
        return { failed(name, problem) };
    const std::vector<Step> steps = unpacedSteps(rig.sim());
    const std::vector<BenchClock::time_point> acks = reading.unpacedAcks();
    if (acks.size() != steps.size())
        return { failed(name, "acknowledgements and replies do not pair up") };

    std::vector<double> total, toAck, fromAck;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        total.push_back(microseconds(steps[i].replyAt, steps[i].nextAt));
        toAck.push_back(microseconds(steps[i].replyAt, acks[i]));
        fromAck.push_back(microseconds(acks[i], steps[i].nextAt));
    }
    const std::string counted = sampled(name, total.size());
    const double p99 = percentile(total, 99);
    return {
        info(counted + ": p50", fixed(percentile(total, 50), 1, "us")),
        judged(counted + ": p99", fixed(p99, 1, "us"), "< " + fixed(kLatencyGoalUs, 0, "us"),
               p99 < kLatencyGoalUs),
        info(counted + ": max", fixed(percentile(total, 100), 1, "us")),
        info("  of which reply to \"ACK\" emitted (woken, read, classified)", spreadUs(toAck)),
        info("  of which \"ACK\" emitted to next message (handler, pty, simulator)",
             spreadUs(fromAck)),
        info(sampled("  bare pty echo meanwhile, the machine's floor", floorUs.size()),
             spreadUs(floorUs)),
    };
}

std::vector<Row> idleCpu()
{
    Rig rig;
    runEventLoopFor(kSettle);
    const auto cpuStart = processCpuTime();
    const auto start = BenchClock::now();
    runEventLoopFor(kIdle);
    const double percent
        = 100 * seconds(processCpuTime() - cpuStart) / seconds(BenchClock::now() - start);
    return { judged("port open and idle for " + fixed(seconds(kIdle), 0, "s") + ": CPU of one core",
                    fixed(percent, 4, "%"), "< " + fixed(kIdleGoalPercent, 1, "%"),
                    percent < kIdleGoalPercent) };
}

std::vector<Row> peakMemory()
{
    const std::string name = "largest image (" + std::to_string(kMaxImageBytes) + " bytes)";
    Rig rig;
    const QString path = rig.writeImageOfSize(kMaxImageBytes);
    const long baselineHwm = statusKb("VmHWM");
    const long baselineRss = statusKb("VmRSS");
    rig.chooseImage(path);
    rig.click("pushButtonSend");
    if (!QTest::qWaitFor([&] { return blocksReceived(rig.sim()) >= kBlocksBeforeStop; },
                         kMemoryTimeoutMs))
        return { failed(name, "its first blocks were not sent") };
    const long peakHwm = statusKb("VmHWM");
    const double growthBytes = double(peakHwm - baselineHwm) * 1024;
    return {
        info("baseline before loading: VmHWM (VmRSS)",
             std::to_string(baselineHwm) + " kB (" + std::to_string(baselineRss) + " kB)"),
        info(name + ", " + std::to_string(kBlocksBeforeStop) + " blocks sent: VmHWM",
             std::to_string(peakHwm) + " kB"),
        info(name + ": growth / image size", fixed(growthBytes / double(kMaxImageBytes), 3, "x")),
    };
}

std::vector<Row> receiveFlood()
{
    const std::string name
        = "receive flood, 1 MiB in " + std::to_string(kLineBytes) + "-byte lines";
    std::atomic<int> chunks { 0 };
    std::atomic<BenchClock::rep> lastChunkAt { 0 };
    Rig rig;
    QObject::connect(
        &rig.window(), &MainWindow::emitUpdateReceive, &rig.window(),
        [&chunks, &lastChunkAt](const QString &) {
            ++chunks;
            lastChunkAt = BenchClock::now().time_since_epoch().count();
        },
        Qt::DirectConnection);
    const std::string lastLine = chatterLine(kFloodLines - 1);
    const QString lastShown = receivedText(lastLine.data(), int(lastLine.size() - 1));
    const auto *log = rig.child<QPlainTextEdit>("plainTextEditReceive");

    QEventLoop loop;
    BenchClock::time_point shownAt {};
    Heartbeat heartbeat(kHeartbeat, [&] {
        if (showsAtEnd(log, lastShown)) {
            shownAt = BenchClock::now();
            loop.quit();
        }
    });
    QTimer::singleShot(kFloodTimeout, &loop, &QEventLoop::quit);
    TimedApplication::instance()->startRecording();
    const auto start = BenchClock::now();
    BootSim &sim = rig.sim();
    std::thread feeder([&sim] {
        for (int n = 0; n < kFloodLines; ++n)
            sim.send(chatterLine(n));
    });
    loop.exec();
    feeder.join();
    const std::vector<TimedApplication::Delivery> deliveries
        = TimedApplication::instance()->stopRecording();
    if (shownAt == BenchClock::time_point {})
        return { failed(name, "the last line did not show") };

    const auto handedOverAt = BenchClock::time_point(BenchClock::duration(lastChunkAt.load()));
    const auto stallEnd = heartbeat.longestGapEnd();
    const double stallMs = milliseconds(heartbeat.longestGap());
    const GuiWork all = handOffWork(deliveries, &rig.window(), start, shownAt);
    const GuiWork inStall
        = handOffWork(deliveries, &rig.window(), stallEnd - heartbeat.longestGap(), stallEnd);
    return {
        info(name + ": until the last line shows", fixed(seconds(shownAt - start), 3, "s")),
        info(name + ": until the reading thread handed it over",
             fixed(seconds(handedOverAt - start), 3, "s")),
        info(name + ": chunks handed to the GUI thread",
             std::to_string(chunks) + " of "
                 + fixed(double(kFloodLines * kLineBytes) / chunks, 0, "bytes")),
        info(name + ": GUI time per hand-off, mean / max",
             fixed(all.meanMs(), 2) + " / " + fixed(all.longestMs, 2, "ms")),
        judged(name + ": longest GUI-thread stall", fixed(stallMs, 1, "ms"),
               "< " + fixed(kStallGoalMs, 0, "ms"), stallMs < kStallGoalMs),
        info(name + ": hand-offs run back to back in that stall",
             std::to_string(inStall.count) + ", " + fixed(inStall.totalMs, 1, "ms")),
    };
}

namespace {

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
