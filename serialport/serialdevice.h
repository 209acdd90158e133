#pragma once

#include "linesettings.h"

#include <atomic>
#include <cstddef>
#include <string>
#include <sys/types.h>

// The device node opened as a raw, non-blocking tty for exclusive use with the
// line settings applied; -1 on failure, with the SerialPortError code in error.
// A failure leaves nothing open.
int openDevice(const std::string &name, const LineSettings &line, int &error);

// The tcsetattr() that openDevice() calls; tests put a driver that drops
// flags here.
using DeviceSetAttr = int (*)(int fd, int actions, const termios *tio);
extern std::atomic<DeviceSetAttr> deviceSetAttr;

// Discards output the driver still holds, gives up exclusive use and closes
// within kCloseBound.
void closeDevice(int fd);

// Writes every byte, resuming after partial writes and signals. When a
// non-blocking fd takes no more, waits for room until timeoutMs after the
// call (-1: no limit) or until stopFd turns readable (-1: none); false with
// errno ETIMEDOUT or ECANCELED then.
bool writeAll(int fd, const unsigned char *data, std::size_t size, int timeoutMs = -1,
              int stopFd = -1);

// The write() that writeAll() calls; tests put a failing one here.
using DeviceWrite = ssize_t (*)(int fd, const void *data, std::size_t size);
extern std::atomic<DeviceWrite> deviceWrite;

// One read() of what is waiting, resumed after signals.
ssize_t readSome(int fd, unsigned char *data, std::size_t size);

// The read() that readSome() calls; tests put a failing one here.
using DeviceRead = ssize_t (*)(int fd, void *data, std::size_t size);
extern std::atomic<DeviceRead> deviceRead;
