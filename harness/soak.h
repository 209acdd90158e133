#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A day at the bench in one process: the real window and the simulator on a
// pty, run after run, each with one fault a bench sees drawn at random, every
// run checked as it ends, and what the process holds compared between the
// start and the end. The benchmark runs it long, a test short.
struct SoakOptions
{
    int cycles = 1000;
    std::uint64_t seed = 0; // the same seed draws the same cycles
};

// One line of what a soak found. A goal, where there is one, is met or not;
// a figure the soak could not measure says so in its value and meets none.
struct SoakFigure
{
    std::string name;
    std::string value;
    std::string goal; // empty: information only
    bool met = true;
    bool measured = true;
};

struct SoakResult
{
    int cyclesRun = 0;
    // What went wrong, one line a cycle that went wrong, in order.
    std::vector<std::string> problems;
    std::vector<SoakFigure> figures;
};

// The state after this many cycles is what the end is compared with; a
// shorter soak measures no growth.
inline constexpr int kSoakBaselineCycles = 20;

// A seed drawn anew, for a run that nobody asked to repeat.
std::uint64_t newSoakSeed();

// Runs the soak; needs a QApplication.
SoakResult runSoak(const SoakOptions &options);
