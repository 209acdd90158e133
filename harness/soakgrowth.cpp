#include "soakgrowth.h"

#include "processcounts.h"

#include <QPixmapCache>
#include <QTest>
#include <QThreadPool>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

using namespace std::chrono_literals;

namespace {

// For deleted widgets and the last queued calls before the state is read.
constexpr int kSettleMs = 300;
// Reads of the thread count, far apart beside a thread's last moments.
constexpr int kThreadReads = 10;
constexpr auto kThreadReadGap = 20ms;
// A log line costs about 870 bytes (27,393 lines, 23 MB); the logs are
// cleared before each snapshot, so this only covers the few lines that a
// Clear leaves or that came in after it.
constexpr long kLogLineBytes = 1024;
// The heap's growth allowed: what Qt's caches of fonts, layouts and icons
// take as they warm up, and a kilobyte a run, above the 0.8 kB a run that
// 1,000 runs gained without a leak. An image leaked every run (3 kB a cycle
// on average, as a flash reads its file every time) passes that within a few
// hundred runs; in the ten runs after the baseline of a short soak it does
// not.
constexpr long kHeapSlackKb = 1024;
constexpr long kHeapBytesPerCycle = 1024;
// AddressSanitizer holds freed memory in quarantine and allocates outside
// malloc's arenas, so neither figure tells under it; LeakSanitizer looks for
// leaks there instead.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryTells = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kMemoryTells = false;
#else
constexpr bool kMemoryTells = true;
#endif
#else
constexpr bool kMemoryTells = true;
#endif

// A thread that has just been joined may still be listed for a moment; the
// fewest threads seen over a while is what stays. The event loop runs
// meanwhile, so that the wait is no stall of the GUI thread.
int settledThreads()
{
    int fewest = threadsOutsidePool();
    for (int n = 0; n < kThreadReads; ++n) {
        QTest::qWait(int(kThreadReadGap.count()));
        fewest = std::min(fewest, threadsOutsidePool());
    }
    return fewest;
}

// The heap keeps freed pages, and how many depends on how full the logs were
// before their last Clear; given back, what stays resident is what is held.
long residentKb()
{
    QPixmapCache::clear();
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
    return statusKb("VmRSS");
}

// Bytes allocated and not freed, over all of the heap's arenas (the reading
// thread allocates from one of its own); -1 where the C library cannot say.
// From malloc_info()'s totals: the arenas' memory less what lies free in
// them, and the chunks mapped on their own.
long heapInUseKb()
{
#if defined(__GLIBC__)
    char *text = nullptr;
    std::size_t size = 0;
    std::FILE *out = ::open_memstream(&text, &size);
    if (!out)
        return -1;
    const bool read = ::malloc_info(0, out) == 0;
    std::fclose(out);
    const std::string xml(text, size);
    std::free(text);
    // The totals follow the last arena.
    const std::size_t totals = xml.rfind("</heap>");
    const auto field = [&](const std::string &head) {
        const std::size_t at = xml.find(head, totals);
        const std::size_t value = xml.find("size=\"", at);
        return at == std::string::npos || value == std::string::npos
            ? -1L
            : std::atol(xml.c_str() + value + 6);
    };
    const long fast = field("<total type=\"fast\"");
    const long rest = field("<total type=\"rest\"");
    const long mapped = field("<total type=\"mmap\"");
    const long current = field("<system type=\"current\"");
    if (!read || totals == std::string::npos || fast < 0 || rest < 0 || mapped < 0 || current < 0)
        return -1;
    return (current - fast - rest + mapped) / 1024;
#else
    return -1;
#endif
}

std::string signedText(long value) { return (value > 0 ? "+" : "") + std::to_string(value); }

std::string fromTo(long from, long to, const char *unit = "")
{
    return std::to_string(from) + " -> " + std::to_string(to) + unit + " (" + signedText(to - from)
        + ")";
}

} // namespace

Snapshot takeSnapshot(int cycle, long logLines)
{
    QTest::qWait(kSettleMs);
    // Qt's pool ends its idle threads, each with a descriptor of its own,
    // after a time of its own; ended now, what is left is what the runs left.
    QThreadPool::globalInstance()->waitForDone(kSettleMs);
    const int threads = settledThreads();
    const long rss = residentKb();
    return { cycle, openDescriptors(), threads, rss, heapInUseKb(), logLines };
}

std::vector<SoakFigure> growthFigures(const Snapshot &baseline, const Snapshot &end)
{
    const std::string since = " since cycle " + std::to_string(baseline.cycle);
    if (baseline.cycle == 0 || baseline.cycle >= end.cycle) {
        const std::string why = "not measured: no cycle ran after the baseline at cycle "
            + std::to_string(kSoakBaselineCycles);
        return { { "open descriptors", why, "+0", false, false },
                 { "threads", why, "+0", false, false },
                 { "heap in use", why, kMemoryTells ? "within its bound" : "", false, false },
                 { "VmRSS", why, "", false, false } };
    }
    std::vector<SoakFigure> out;
    out.push_back({ "open descriptors" + since, fromTo(baseline.descriptors, end.descriptors), "+0",
                    end.descriptors <= baseline.descriptors });
    out.push_back({ "threads" + since, fromTo(baseline.threads, end.threads), "+0",
                    end.threads <= baseline.threads });
    const long lines = std::max(0L, end.logLines - baseline.logLines);
    const long heap = end.heapKb - baseline.heapKb;
    const long allowed = lines * kLogLineBytes / 1024 + kHeapSlackKb
        + (end.cycle - baseline.cycle) * kHeapBytesPerCycle / 1024;
    const bool heapTells = kMemoryTells && baseline.heapKb >= 0 && end.heapKb >= 0;
    out.push_back(
        { "heap in use" + since + ", logs cleared",
          fromTo(baseline.heapKb, end.heapKb, " kB") + ", logs " + signedText(lines) + " lines",
          heapTells ? "<= +" + std::to_string(allowed) + " kB" : "",
          !heapTells || heap <= allowed });
    // Resident memory also holds what the heap keeps of its free pages and
    // of the pages its live blocks are scattered over: information only.
    out.push_back(
        { "VmRSS" + since + ", logs cleared", fromTo(baseline.rssKb, end.rssKb, " kB"), "", true });
    return out;
}
