#pragma once

#include <chrono>
#include <vector>

using BenchClock = std::chrono::steady_clock;

// Nearest-rank percentile, p in 0..100; 0 for no samples.
double percentile(std::vector<double> samples, double p);

// Runs the event loop, blocking in it between events, for that long.
void runEventLoopFor(std::chrono::milliseconds duration);
