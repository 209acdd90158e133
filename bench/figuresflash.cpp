// The flash against the pauses it must make, its replies whole and a byte at a time.
#include "figures.h"

#include "cputime.h"
#include "figuresinternal.h"
#include "flashstate.h"
#include "readingthreadprobe.h"
#include "rig.h"
#include "sleepfloor.h"

#include <algorithm>
#include <map>
#include <numeric>

using namespace std::chrono_literals;
using namespace figures;

namespace {

// The image size, the pacing lists and flashProblem take this same count, so changing it keeps the
// image and the pauses it is compared with in step.
constexpr int kFlashBlocks = 24;
// Has to exceed the pauses of kFlashBlocks blocks, or a run that is merely waiting them out is
// reported as not finished.
constexpr auto kFlashTimeout = 30s;
// Leaves half a percent for everything that is not a pause: with 10 s of pauses, 10.04 s gives
// 1.004 and passes, 10.06 s gives 1.006 and misses.
constexpr double kRatioGoal = 1.005;
// A reply's bytes this far apart cross the line while the program reads, so
// the shortest pauses end with a reply half there.
constexpr auto kReplyByteGap = 3ms;

// Whole units only, with the switch at exactly one second: 250 ms becomes "250ms", 2 s becomes
// "2s".
std::string pauseName(std::chrono::microseconds pause)
{
    return pause >= 1s ? fixed(seconds(pause), 0, "s") : fixed(milliseconds(pause), 0, "ms");
}

// Zero for no samples, which avoids dividing by zero. The sum starts at 0.0, since an int 0 would
// make accumulate truncate at each step.
double meanOf(const std::vector<double> &samples)
{
    return samples.empty()
        ? 0
        : std::accumulate(samples.begin(), samples.end(), 0.0) / double(samples.size());
}

// The 100th percentile serves as the maximum, and the unit follows only the last of the three
// numbers.
std::string meanP99Max(const std::vector<double> &us)
{
    return fixed(meanOf(us), 0) + " / " + fixed(percentile(us, 99), 0) + " / "
        + fixed(percentile(us, 100), 0, "us");
}

// Takes a copy, so the caller's list keeps its repeats and its order. Sorting comes first because
// unique drops only neighbouring duplicates: 5, 1, 5 becomes 1, 5.
std::vector<std::chrono::microseconds> distinct(std::vector<std::chrono::microseconds> pauses)
{
    std::sort(pauses.begin(), pauses.end());
    pauses.erase(std::unique(pauses.begin(), pauses.end()), pauses.end());
    return pauses;
}

// Compares pauses for exact equality, which works because the sleeper is given the same pacing
// list that the lookups come from. A pause without samples yields an empty list.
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
    // Repeats matter here: the size of the full list is the number of sleeps the flash makes,
    // while the loop below needs each length once.
    const std::vector<std::chrono::microseconds> pauses = pacing::flashPauses(kFlashBlocks);
    std::vector<Row> rows;
    std::vector<double> all;
    for (const std::chrono::microseconds pause : distinct(pauses)) {
        const std::vector<double> late = lateUsAfter(pause, floor);
        rows.push_back(
            info(sampled("  sleep lateness meanwhile, " + pauseName(pause) + " pauses", late.size())
                     + ": mean / p99 / max",
                 meanP99Max(late)));
        // Pooling the samples weights the overall mean by how often each length was slept, which a
        // mean of the per-length means would not do.
        all.insert(all.end(), late.begin(), late.end());
    }
    rows.push_back(info(sampled("  sleep lateness meanwhile, all the flash's pauses", all.size())
                            + ": mean / p99 / max",
                        meanP99Max(all)));
    const double overheadMs = 1e3 * overheadSeconds;
    // Lateness is in microseconds, hence the division: 50 pauses at a mean of 100 us make 5 ms. An
    // overhead of 6 ms would then give a ratio of 1.20.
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
    // First and last write time of each reply, keyed by the message it answers.
    std::map<long, std::pair<BenchClock::time_point, BenchClock::time_point>> spans;
    for (const BootSim::Written &w : sim.written()) {
        // Writes with a negative index are tied to no message and stay out of the sum.
        if (w.answering < 0)
            continue;
        // try_emplace inserts only for a new key, so the first write opens a span of zero length
        // and later ones just move its end. Writes at 0, 3 and 6 ms give 6 ms; a reply written in
        // one go adds nothing.
        const auto [span, first] = spans.try_emplace(w.answering, w.at, w.at);
        if (!first)
            span->second.second = w.at;
    }
    // Adding up the spans one by one leaves out the time between replies, when the program is
    // pausing or sending.
    std::chrono::duration<double> total {};
    for (const auto &[message, span] : spans)
        total += span.second - span.first;
    return total;
}

} // namespace

// The rig, the probe and the image are ready before any clock starts, so their setup is not in the
// wall time or in the CPU differences. The sleep floor runs during the flash itself, so both meet
// the same load on the machine.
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
    // Taken before the sleeper is stopped, so that waiting for it does not lengthen the flash.
    const auto end = BenchClock::now();
    const std::vector<SleepFloor::Sample> floor = sleepFloor.stop();
    const double cpu = seconds(processCpuTime() - cpuStart);
    const double guiCpu = seconds(threadCpuTime() - guiCpuStart);
    // A run can end without having gone right; its times would mean nothing, so a problem replaces
    // all the rows.
    if (const std::string problem = flashProblem(rig.sim(), kFlashBlocks); !problem.empty())
        return { failed(name, problem) };

    const double total = seconds(end - start);
    const double lastMessage = seconds(programMessages(rig.sim()).back().lastByte - start);
    const double pauses = seconds(pacing::prescribedPauses(kFlashBlocks));
    const double ratio = total / pauses;
    // Relative to one core for the length of the flash: 0.05 s of CPU in 10 s is 0.50%.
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
    // Set before the click, so that the first reply is already split. The bytes are those of the
    // standard reply; only their timing differs.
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
    // Measured from the simulator's own writes instead of computed from byte count and gap, so a
    // write that comes late is not charged to the program. Five bytes 3 ms apart take at least 12
    // ms, as there are only four gaps.
    const double transfer = seconds(replyTransferTime(rig.sim()));
    // The program cannot act on a whole reply before its last byte, so the transfer time joins the
    // pauses in what the total is held against.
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
