// 1 MiB of chatter into the receive log: how long it takes, how long the GUI stalls.
#include "figures.h"

#include "figuresinternal.h"
#include "heartbeat.h"
#include "receivedtext.h"
#include "rig.h"
#include "timedapplication.h"

#include <QEventLoop>
#include <QPlainTextEdit>
#include <QTextBlock>

#include <algorithm>
#include <atomic>
#include <thread>

using namespace std::chrono_literals;
using namespace figures;

namespace {

// 16384 lines of 64 bytes are 1048576 bytes, the 1 MiB that the row name states as fixed text;
// changing either constant means changing that text.
constexpr int kFloodLines = 16384;
constexpr std::size_t kLineBytes = 64;
// Also the resolution of the end time, as the log is looked at only on a tick.
constexpr auto kHeartbeat = 5ms;
constexpr auto kFloodTimeout = 60s;

// The number makes each line unique, so the last can be recognised. Dots pad the text to 63
// characters and the newline makes 64; a longer text would be cut by the resize.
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
    // Stops at twice the length sought, 126 characters for a 63-character line, so a check on each
    // tick stays short however long the log has grown. Block texts carry no newline, so the halves
    // of a cut line join up directly.
    for (QTextBlock b = log->document()->lastBlock(); b.isValid() && tail.size() < 2 * text.size();
         b = b.previous())
        tail.prepend(b.text());
    return tail.endsWith(text);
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

// Selects by start time, both bounds included; a call that starts within the window counts in full
// even if it ends after it.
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

} // namespace

std::vector<Row> receiveFlood()
{
    const std::string name
        = "receive flood, 1 MiB in " + std::to_string(kLineBytes) + "-byte lines";
    // Atomic because the slot below runs in whichever thread emits the signal, while this function
    // reads the values from the GUI thread.
    std::atomic<int> chunks { 0 };
    std::atomic<BenchClock::rep> lastChunkAt { 0 };
    Rig rig;
    // The direct connection is what makes the time that of the hand-over: a queued slot would run
    // only once the GUI thread got round to it.
    QObject::connect(
        &rig.window(), &MainWindow::emitUpdateReceive, &rig.window(),
        [&chunks, &lastChunkAt](const QString &) {
            ++chunks;
            lastChunkAt = BenchClock::now().time_since_epoch().count();
        },
        Qt::DirectConnection);
    const std::string lastLine = chatterLine(kFloodLines - 1);
    // Leaves off the newline, which no block text contains and which would keep the comparison
    // from ever matching.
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
    // On timeout the loop ends with shownAt still at its default, which is how the failure is told
    // apart below.
    QTimer::singleShot(kFloodTimeout, &loop, &QEventLoop::quit);
    TimedApplication::instance()->startRecording();
    const auto start = BenchClock::now();
    BootSim &sim = rig.sim();
    // Sends from a thread of its own, so that the GUI thread is free to run the loop and show the
    // text meanwhile.
    std::thread feeder([&sim] {
        for (int n = 0; n < kFloodLines; ++n)
            sim.send(chatterLine(n));
    });
    loop.exec();
    // The thread uses the rig's simulator, so it must end before any return destroys the rig.
    feeder.join();
    const std::vector<TimedApplication::Delivery> deliveries
        = TimedApplication::instance()->stopRecording();
    if (shownAt == BenchClock::time_point {})
        return { failed(name, "the last line did not show") };

    // The atomic holds bare clock ticks; this turns them back into a time that can be subtracted.
    const auto handedOverAt = BenchClock::time_point(BenchClock::duration(lastChunkAt.load()));
    const auto stallEnd = heartbeat.longestGapEnd();
    const double stallMs = milliseconds(heartbeat.longestGap());
    const GuiWork all = handOffWork(deliveries, &rig.window(), start, shownAt);
    // The same count limited to the longest gap, whose start is its end less its length: this
    // shows how much of the stall went on hand-offs.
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
