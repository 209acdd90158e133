#pragma once

#include "seamhook.h"
#include "serialdriver.h"

#include <vector>

// A driver's side of the custom-speed request, put in place of the real
// requests for as long as it lives: it notes each TCSETS2 and passes every
// request on to the device, or refuses each TCSETS2 with refuseWith. Its
// termios2 comes from <asm/termbits.h>, which clashes with <termios.h>, so
// what it notes is told in plain numbers.
class SpeedRequests
{
public:
    struct Asked
    {
        unsigned int inputRate;
        unsigned int outputRate;
        bool byNumber; // BOTHER in both directions
    };

    explicit SpeedRequests(int refuseWith = 0);
    std::vector<Asked> asked() const;

private:
    static int handle(int fd, unsigned long request, void *arg);

    const SeamHook<DriverIoctl> m_hook { serialDriverIoctl, handle };
};
