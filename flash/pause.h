#pragma once

#include <atomic>

// Holds the calling thread; the bootloader's only flow control is these pauses.
void pauseMicroseconds(unsigned int microseconds);

// What pauseMicroseconds() holds the thread with. The program never changes
// it; a soak of hundreds of runs against the simulator, which needs no
// pacing, puts a shorter pause here so that the runs themselves dominate.
using PauseCall = void (*)(unsigned int microseconds);
extern std::atomic<PauseCall> pauseCall;
