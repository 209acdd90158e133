#pragma once

#include "soak.h"

#include <vector>

// What the process holds between runs, and what it gained over a soak.

struct Snapshot
{
    int cycle = 0; // 0: none taken
    int descriptors = 0;
    int threads = 0;
    long rssKb = 0;
    long heapKb = 0; // allocated and not freed; -1 where the C library cannot say
    long logLines = 0;
};

// Descriptors, threads and VmRSS now. The caller has the port open and both
// logs just cleared, so that every snapshot finds the window alike; logLines
// is what the logs hold all the same. Runs the event loop meanwhile.
Snapshot takeSnapshot(int cycle, long logLines);

// Descriptors, threads and VmRSS from baseline to end, each against its
// goal; without a baseline before the end, each row says that it could not
// be measured, and meets no goal.
std::vector<SoakFigure> growthFigures(const Snapshot &baseline, const Snapshot &end);
