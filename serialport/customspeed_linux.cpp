#include "customspeed.h"

#include "serialdriver.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>

bool setCustomSpeed(int fd, int baudRate)
{
    termios2 tio {};
    if (driverRequest(fd, TCGETS2, &tio) != 0)
        return false;
    tio.c_cflag &= ~(CBAUD | CIBAUD);
    tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    tio.c_ispeed = static_cast<speed_t>(baudRate);
    tio.c_ospeed = static_cast<speed_t>(baudRate);
    return driverRequest(fd, TCSETS2, &tio) == 0;
}

int lineSpeed(int fd)
{
    termios2 tio {};
    if (driverRequest(fd, TCGETS2, &tio) != 0)
        return -1;
    return static_cast<int>(tio.c_ospeed);
}
