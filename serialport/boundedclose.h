#pragma once

#include <atomic>
#include <chrono>

// On Linux a tty's close() waits for output its device has not taken, up to
// the port's closing wait: 30 s by default. The wait ends on a signal, so a
// close that takes long is interrupted, and one that no signal ends is left
// to finish on a thread of its own.
void closeWithin(int fd);

// The longest closeWithin() waits, whatever the device does; only where no
// signal, descriptor or thread is to be had does it close without a limit.
constexpr std::chrono::milliseconds kCloseBound { 1000 };

// The close() of the descriptor that ends the device's last use, the one
// that waits; tests put one here that waits as a tty does for a device that
// takes nothing.
using DeviceClose = int (*)(int fd);
extern std::atomic<DeviceClose> deviceClose;
