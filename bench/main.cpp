#include "figures.h"
#include "report.h"
#include "timedapplication.h"

#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace {

struct Figure
{
    const char *name;
    const char *title;
    std::vector<Row> (*measure)();
};

// Memory first: its baseline is then not raised by the others.
const Figure kFigures[] = {
    { "memory", "peak memory with the largest image", peakMemory },
    { "flash", "flash time against its pauses", flashAgainstPauses },
    { "bytewise", "flash time with replies a byte at a time", flashRepliesByteByByte },
    { "latency", "reply latency", replyLatency },
    { "idle", "idle CPU", idleCpu },
    { "flood", "receive flood", receiveFlood },
    { "chatter", "a chatty chip", chattyChip },
};

// No names: every figure. Otherwise those named, e.g. to profile one.
bool wanted(const Figure &figure, const QStringList &names)
{
    return names.isEmpty() || names.contains(figure.name);
}

bool allKnown(const QStringList &names)
{
    for (const QString &name : names) {
        const auto named = [&name](const Figure &f) { return name == f.name; };
        if (std::none_of(std::begin(kFigures), std::end(kFigures), named))
            return false;
    }
    return true;
}

constexpr char kUsage[]
    = "usage: kestrane-bench [memory] [flash] [bytewise] [latency] [idle] [flood] [chatter]\n";

} // namespace

int main(int argc, char **argv)
{
    // Figures from a real display are not comparable with these.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    TimedApplication app(argc, argv);
    const QStringList names = app.arguments().mid(1);
    if (!allKnown(names)) {
        std::fprintf(stderr, "%s", kUsage);
        return 2;
    }
    std::printf("Kestrane Flasher benchmark\n\n%s\n", machineDescription().c_str());

    std::vector<Row> rows;
    for (const Figure &figure : kFigures) {
        if (!wanted(figure, names))
            continue;
        std::fprintf(stderr, "measuring %s...\n", figure.title);
        const std::vector<Row> more = figure.measure();
        rows.insert(rows.end(), more.begin(), more.end());
    }
    std::printf("%s", table(rows).c_str());
    return anyFailed(rows) ? 1 : 0;
}
