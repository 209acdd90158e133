#include "figures.h"
#include "report.h"
#include "soakfigure.h"
#include "timedapplication.h"

#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <functional>

namespace {

struct Figure
{
    const char *name;
    const char *title;
    std::function<std::vector<Row>()> measure;
};

// Memory first: its baseline is then not raised by the others. The soak
// last: it runs for many minutes and leaves full logs behind.
std::vector<Figure> figures(const SoakOptions &soak)
{
    return {
        { "memory", "peak memory with the largest image", peakMemory },
        { "flash", "flash time against its pauses", flashAgainstPauses },
        { "bytewise", "flash time with replies a byte at a time", flashRepliesByteByByte },
        { "latency", "reply latency", replyLatency },
        { "idle", "idle CPU", idleCpu },
        { "flood", "receive flood", receiveFlood },
        { "chatter", "a chatty chip", chattyChip },
        { "soak", "a soak of many runs with faults", [soak] { return soakFigure(soak); } },
    };
}

// No names: every figure. Otherwise those named, e.g. to profile one.
bool wanted(const Figure &figure, const QStringList &names)
{
    return names.isEmpty() || names.contains(figure.name);
}

bool allKnown(const std::vector<Figure> &all, const QStringList &names)
{
    for (const QString &name : names) {
        const auto named = [&name](const Figure &f) { return name == f.name; };
        if (std::none_of(all.begin(), all.end(), named))
            return false;
    }
    return true;
}

// --cycles=N and --seed=N set the soak's length and its draw; false for
// anything else that starts with "--".
bool takeSoakOptions(QStringList &arguments, SoakOptions &soak)
{
    soak.seed = newSoakSeed();
    for (auto it = arguments.begin(); it != arguments.end();) {
        if (!it->startsWith("--")) {
            ++it;
            continue;
        }
        bool ok = false;
        if (it->startsWith("--cycles="))
            soak.cycles = it->mid(9).toInt(&ok);
        else if (it->startsWith("--seed="))
            soak.seed = it->mid(7).toULongLong(&ok);
        if (!ok || soak.cycles <= 0)
            return false;
        it = arguments.erase(it);
    }
    return true;
}

constexpr char kUsage[] = "usage: kestrane-bench [memory] [flash] [bytewise] [latency] [idle] "
                          "[flood] [chatter] [soak] [--cycles=N] [--seed=N]\n";

} // namespace

int main(int argc, char **argv)
{
    // Figures from a real display are not comparable with these.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    TimedApplication app(argc, argv);
    QStringList names = app.arguments().mid(1);
    SoakOptions soak;
    const bool optionsKnown = takeSoakOptions(names, soak);
    const std::vector<Figure> all = figures(soak);
    if (!optionsKnown || !allKnown(all, names)) {
        std::fprintf(stderr, "%s", kUsage);
        return 2;
    }
    std::printf("Kestrane Flasher benchmark\n\n%s\n", machineDescription().c_str());

    std::vector<Row> rows;
    for (const Figure &figure : all) {
        if (!wanted(figure, names))
            continue;
        std::fprintf(stderr, "measuring %s...\n", figure.title);
        const std::vector<Row> more = figure.measure();
        rows.insert(rows.end(), more.begin(), more.end());
    }
    std::printf("%s", table(rows).c_str());
    return anyFailed(rows) ? 1 : 0;
}
