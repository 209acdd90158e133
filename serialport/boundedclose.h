#pragma once

#include <atomic>
#include <chrono>

// On Linux a tty's close() waits for output its device has not taken, up to
// the port's closing wait: 30 s, and only root may shorten it. The wait ends
// on a signal, and the descriptor is released either way, so a close that
// takes longer than limit is interrupted.
void closeWithin(int fd, std::chrono::milliseconds limit);

// The close() that closeWithin() calls; tests put one here that waits as a
// tty does for a device that takes nothing.
using DeviceClose = int (*)(int fd);
extern std::atomic<DeviceClose> deviceClose;
