#include "serialdevice.h"

#include "customspeed.h"
#include "retry.h"
#include "serialporterror.h"

#include <cerrno>
#include <fcntl.h>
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
    // carrier, which a chip's line never raises.
    return retryOnEintr(
        [&] { return ::open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK); });
}

bool makeBlocking(int fd)
{
    const int status = fcntl(fd, F_GETFL);
    return status >= 0 && fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == 0;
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
    if (!makeBlocking(fd))
        return ErrorInner;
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
    // Not retried: Linux releases the descriptor even when close is interrupted.
    ::close(fd);
}

std::atomic<DeviceWrite> deviceWrite { ::write };

bool writeAll(int fd, const unsigned char *data, std::size_t size)
{
    const DeviceWrite write = deviceWrite;
    while (size > 0) {
        const ssize_t written = retryOnEintr([&] { return write(fd, data, size); });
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
