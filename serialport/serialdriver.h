#pragma once

#include <atomic>

// The requests the layer makes of a tty's driver beyond termios (TIOCGSERIAL,
// TIOCSSERIAL) go through serialDriverIoctl; tests put a fake driver there.
using DriverIoctl = int (*)(int fd, unsigned long request, void *arg);
extern std::atomic<DriverIoctl> serialDriverIoctl;

// One request through serialDriverIoctl, repeated after signals.
int driverRequest(int fd, unsigned long request, void *arg);
