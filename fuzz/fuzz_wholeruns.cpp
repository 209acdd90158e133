// Whole sessions of runs through the real window on a pty, the chip model on
// its far end taking its choices from the input instead of a generator, each
// session judged by the protocol oracle; a session the oracle rejects aborts
// with its timeline. Slow, a session being real time on a real line with the
// program's pauses shortened tenfold, but every input is a whole bench session.
//
// Input: the first kDriverBytes choose the session (image size, runs, closes,
// what the test does when the chip falls silent); the rest choose every
// answer of the chip's. An input that runs out chooses the plain answer.

#include "chipmodel.h"
#include "wholeruns.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr std::size_t kDriverBytes = 24;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt keeps argc and argv for the life of the application.
    static int argc = 1;
    static char name[] = "fuzz_wholeruns";
    static char *argv[] = { name, nullptr };
    new QApplication(argc, argv);
    static const ShortPauses pauses;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::size_t split = std::min(size, kDriverBytes);
    ByteChoices driver(data, split);
    ByteChoices chip(data + split, size - split);
    const SessionResult result = runSession(driver, chip);
    if (!result.problem.empty()) {
        std::fprintf(stderr, "the session could not be played: %s\n", result.problem.c_str());
        std::abort();
    }
    if (!result.verdict.ok()) {
        for (const std::string &v : result.verdict.violations)
            std::fprintf(stderr, "broken: %s\n", v.c_str());
        std::fprintf(stderr, "%s", result.verdict.timeline.c_str());
        std::abort();
    }
    return 0;
}
