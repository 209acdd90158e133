#include "lowlatency.h"

#include "retry.h"

#include <linux/serial.h>
#include <sys/ioctl.h>

namespace {

int systemIoctl(int fd, unsigned long request, void *arg) { return ::ioctl(fd, request, arg); }

int driverRequest(int fd, unsigned long request, serial_struct *serial)
{
    const DriverIoctl driver = serialDriverIoctl;
    return retryOnEintr([&] { return driver(fd, request, serial); });
}

} // namespace

std::atomic<DriverIoctl> serialDriverIoctl { systemIoctl };

LowLatency requestLowLatency(int fd)
{
    serial_struct serial {};
    if (driverRequest(fd, TIOCGSERIAL, &serial) != 0 || (serial.flags & ASYNC_LOW_LATENCY))
        return {};
    const int previous = serial.flags;
    serial.flags |= ASYNC_LOW_LATENCY;
    if (driverRequest(fd, TIOCSSERIAL, &serial) != 0)
        return {};
    return { true, previous };
}

void restoreLatency(int fd, const LowLatency &before)
{
    serial_struct serial {};
    if (!before.changed || driverRequest(fd, TIOCGSERIAL, &serial) != 0)
        return;
    serial.flags = before.previousFlags;
    driverRequest(fd, TIOCSSERIAL, &serial);
}
