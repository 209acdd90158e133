// CPU of the process with the port open and nothing happening.
#include "figures.h"

#include "cputime.h"
#include "figuresinternal.h"
#include "rig.h"

using namespace std::chrono_literals;
using namespace figures;

namespace {

constexpr auto kSettle = 1s;
constexpr auto kIdle = 10s;
constexpr double kIdleGoalPercent = 0.1;

} // namespace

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
