#include "lowlatency.h"

#include "serialdriver.h"

#include <linux/serial.h>
#include <sys/ioctl.h>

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
