// From a reply on the line to the program's next message, where no pause is due.
#include "figures.h"

#include "echofloor.h"
#include "figuresinternal.h"
#include "flashstate.h"
#include "readingthreadprobe.h"
#include "rig.h"

using namespace std::chrono_literals;
using namespace figures;

namespace {

constexpr int kLatencyBlocks = 150;
// Past the program's own pause by this much, a reply meets a reading thread
// that waits for it instead of one that still sleeps.
constexpr auto kIdleMargin = 20ms;
constexpr auto kLatencyTimeout = 90s;
constexpr double kLatencyGoalUs = 1000;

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

std::string spreadUs(const std::vector<double> &samples)
{
    return "p50 " + fixed(percentile(samples, 50), 0) + " / p99 "
        + fixed(percentile(samples, 99), 0) + " / max " + fixed(percentile(samples, 100), 0, "us");
}

} // namespace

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
