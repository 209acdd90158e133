#include "soakfigure.h"

#include <QElapsedTimer>

#include <cstdio>

std::vector<Row> soakFigure(const SoakOptions &options)
{
    // At the start, so that a run that goes wrong can be repeated.
    std::printf("soak seed %llu: kestrane-bench soak --seed=%llu repeats it\n\n",
                static_cast<unsigned long long>(options.seed),
                static_cast<unsigned long long>(options.seed));
    std::fflush(stdout);
    QElapsedTimer clock;
    clock.start();
    const SoakResult result = runSoak(options);
    for (const std::string &problem : result.problems)
        std::fprintf(stderr, "soak: %s\n", problem.c_str());

    std::vector<Row> rows { info("soak: seed", std::to_string(options.seed)),
                            info("soak: wall time",
                                 fixed(double(clock.elapsed()) / 1000, 0, "s")) };
    for (const SoakFigure &f : result.figures) {
        if (!f.measured)
            rows.push_back(notMeasured("soak: " + f.name, f.value, f.goal.empty() ? "-" : f.goal));
        else
            rows.push_back(f.goal.empty() ? info("soak: " + f.name, f.value)
                                          : judged("soak: " + f.name, f.value, f.goal, f.met));
    }
    if (result.cyclesRun < options.cycles)
        rows.push_back(
            failed("soak", result.problems.empty() ? "stopped" : result.problems.back()));
    return rows;
}
