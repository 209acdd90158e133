#include "closingwait.h"

#include "serialdriver.h"

#include <linux/serial.h>
#include <sys/ioctl.h>

ClosingWait skipClosingWait(int fd)
{
    serial_struct serial {};
    if (driverRequest(fd, TIOCGSERIAL, &serial) != 0
        || serial.closing_wait == ASYNC_CLOSING_WAIT_NONE)
        return {};
    const unsigned short previous = serial.closing_wait;
    serial.closing_wait = ASYNC_CLOSING_WAIT_NONE;
    if (driverRequest(fd, TIOCSSERIAL, &serial) != 0)
        return {};
    return { true, previous };
}

void restoreClosingWait(int fd, const ClosingWait &before)
{
    int queued = 0;
    serial_struct serial {};
    if (!before.changed || driverRequest(fd, TIOCOUTQ, &queued) != 0 || queued > 0
        || driverRequest(fd, TIOCGSERIAL, &serial) != 0)
        return;
    serial.closing_wait = before.previous;
    driverRequest(fd, TIOCSSERIAL, &serial);
}
