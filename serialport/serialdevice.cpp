#include "serialdevice.h"

#include "boundedclose.h"
#include "customspeed.h"
#include "retry.h"
#include "serialporterror.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

int openErrorCode(int error)
{
    switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return ErrorNotExist;
    case EACCES:
    case EPERM:
        return ErrorAccessDenied;
    default:
        return ErrorOpenFailed;
    }
}

int openNode(const std::string &name)
{
    // O_NOCTTY: a serial port must never become our controlling terminal.
    // O_NONBLOCK: until CLOCAL is set, open() on a modem line would wait for
    // carrier, which a chip's line never raises. It stays on, so that a
    // write the driver cannot take returns and waits in poll() for a limit.
    return retryOnEintr(
        [&] { return ::open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK); });
}

// tcsetattr() succeeds when the driver took any part of the request, and a
// driver without mark/space parity drops CMSPAR silently: the line would then
// carry even parity in place of a space bit.
bool driverKeptParity(int fd, const termios &asked)
{
    termios held {};
    return tcgetattr(fd, &held) == 0 && (held.c_cflag & CMSPAR) == (asked.c_cflag & CMSPAR);
}

int configure(int fd, const LineSettings &line)
{
    termios tio {};
    // Fails with ENOTTY for anything that is not a terminal.
    if (tcgetattr(fd, &tio) != 0)
        return ErrorInvalidParam;
    // Keeps other programs from opening the port and writing into a running
    // flash; root is exempt.
    if (ioctl(fd, TIOCEXCL) != 0)
        return ErrorOpenFailed;
    makeRaw(tio);
    if (!applyLineSettings(line, tio))
        return ErrorInvalidParam;
    const DeviceSetAttr setAttr = deviceSetAttr;
    if (retryOnEintr([&] { return setAttr(fd, TCSANOW, &tio); }) != 0)
        return ErrorInvalidParam;
    if (!driverKeptParity(fd, tio))
        return ErrorInvalidParam;
    if (!isStandardRate(line.baudRate) && !setCustomSpeed(fd, line.baudRate))
        return ErrorInvalidParam;
    // Bytes queued before this connection belong to no one.
    tcflush(fd, TCIFLUSH);
    return ErrorOK;
}

} // namespace

std::atomic<DeviceSetAttr> deviceSetAttr { ::tcsetattr };

int openDevice(const std::string &name, const LineSettings &line, int &error)
{
    const int fd = openNode(name);
    if (fd < 0) {
        error = openErrorCode(errno);
        return -1;
    }
    error = configure(fd, line);
    if (error == ErrorOK)
        return fd;
    closeDevice(fd);
    return -1;
}

void closeDevice(int fd)
{
    // Output stuck behind a dead or flow-stopped line would hold close() for
    // the driver's closing wait.
    tcflush(fd, TCIOFLUSH);
    ioctl(fd, TIOCNXCL);
    closeWithin(fd);
}

std::atomic<DeviceWrite> deviceWrite { ::write };

namespace {

using Clock = std::chrono::steady_clock;

int msUntil(Clock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return int(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
}

// Some drivers report room only once their whole queue is free: cdc_acm when
// all its transfers are done, though one free transfer takes a write. So a
// waiting write is tried again this often, not only when poll() says so.
constexpr int kWriteRetryMs = 20;

// True when the write should be tried again: fd has room, reports an error or
// hang-up (which the write then returns), or the retry time is up.
bool waitForRoom(int fd, int timeoutMs, Clock::time_point deadline, int stopFd)
{
    for (;;) {
        if (timeoutMs >= 0 && Clock::now() >= deadline) {
            errno = ETIMEDOUT;
            return false;
        }
        pollfd fds[] = { { fd, POLLOUT, 0 }, { stopFd, POLLIN, 0 } };
        const int wait = timeoutMs < 0 ? kWriteRetryMs : std::min(msUntil(deadline), kWriteRetryMs);
        const int ready = ::poll(fds, 2, wait);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return false;
        if (fds[1].revents != 0) {
            errno = ECANCELED;
            return false;
        }
        if (ready > 0 || timeoutMs < 0 || Clock::now() < deadline)
            return true;
        errno = ETIMEDOUT;
        return false;
    }
}

} // namespace

bool writeAll(int fd, const unsigned char *data, std::size_t size, int timeoutMs, int stopFd)
{
    const DeviceWrite write = deviceWrite;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (size > 0) {
        const ssize_t written = retryOnEintr([&] { return write(fd, data, size); });
        if (written < 0 && errno == EAGAIN) {
            if (!waitForRoom(fd, timeoutMs, deadline, stopFd))
                return false;
            continue;
        }
        if (written <= 0)
            return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

std::atomic<DeviceRead> deviceRead { ::read };

ssize_t readSome(int fd, unsigned char *data, std::size_t size)
{
    const DeviceRead read = deviceRead;
    return retryOnEintr([&] { return read(fd, data, size); });
}
