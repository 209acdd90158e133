#pragma once

#include <atomic>

// Every request the layer makes of a tty's driver beyond <termios.h>
// (TIOCGSERIAL and TIOCSSERIAL for low latency, TCGETS2 and TCSETS2 for a
// custom speed) goes through serialDriverIoctl; tests put a fake driver there.
// Exclusive use (TIOCEXCL, TIOCNXCL) is no driver's: the tty layer answers it
// for every tty alike, so it is asked directly.
using DriverIoctl = int (*)(int fd, unsigned long request, void *arg);
extern std::atomic<DriverIoctl> serialDriverIoctl;

// One request through serialDriverIoctl, repeated after signals.
int driverRequest(int fd, unsigned long request, void *arg);
