#pragma once

#include <chrono>
#include <time.h>

// CPU time the whole process has used: a thread that spins on a dead line
// shows here.
inline std::chrono::milliseconds processCpuTime()
{
    timespec now {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
}
