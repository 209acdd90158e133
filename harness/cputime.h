#pragma once

#include <chrono>
#include <time.h>

// CPU time as milliseconds with the clock's nanoseconds kept: the tests compare
// it with whole milliseconds, and the benchmark's idle figure is a fraction of one.
using CpuTime = std::chrono::duration<double, std::milli>;

inline CpuTime cpuTimeOf(clockid_t clock)
{
    timespec now {};
    clock_gettime(clock, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// CPU time the whole process has used: a thread that spins on a dead line
// shows here.
inline CpuTime processCpuTime() { return cpuTimeOf(CLOCK_PROCESS_CPUTIME_ID); }

// CPU time the calling thread has used.
inline CpuTime threadCpuTime() { return cpuTimeOf(CLOCK_THREAD_CPUTIME_ID); }
