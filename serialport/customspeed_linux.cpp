#include "customspeed.h"

#include "retry.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace {

int retryIoctl(int fd, unsigned long request, termios2 *tio)
{
    return retryOnEintr([&] { return ioctl(fd, request, tio); });
}

} // namespace

bool setCustomSpeed(int fd, int baudRate)
{
    termios2 tio {};
    if (retryIoctl(fd, TCGETS2, &tio) != 0)
        return false;
    tio.c_cflag &= ~(CBAUD | CIBAUD);
    tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    tio.c_ispeed = static_cast<speed_t>(baudRate);
    tio.c_ospeed = static_cast<speed_t>(baudRate);
    return retryIoctl(fd, TCSETS2, &tio) == 0;
}

int lineSpeed(int fd)
{
    termios2 tio {};
    if (retryIoctl(fd, TCGETS2, &tio) != 0)
        return -1;
    return static_cast<int>(tio.c_ospeed);
}
