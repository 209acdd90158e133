#pragma once

#include <atomic>

class CSerialPort;

// Holds the calling thread for one of the pacing's pauses, the bootloader's
// only flow control, unless the port begins to close meanwhile: false then,
// at once.
bool pauseMicroseconds(CSerialPort &port, unsigned int microseconds);

// What pauseMicroseconds() holds the thread with. The program never changes
// it; a soak of hundreds of runs against the simulator, which needs no
// pacing, puts a shorter pause here so that the runs themselves dominate.
using PauseCall = bool (*)(CSerialPort &port, unsigned int microseconds);
extern std::atomic<PauseCall> pauseCall;
