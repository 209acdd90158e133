#include "speedrequests.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <atomic>
#include <cerrno>
#include <mutex>

namespace {

std::mutex noted;
std::vector<SpeedRequests::Asked> asks;
std::atomic<int> refusal { 0 };

bool byNumber(const termios2 &tio)
{
    return (tio.c_cflag & CBAUD) == BOTHER && ((tio.c_cflag >> IBSHIFT) & CBAUD) == BOTHER;
}

} // namespace

SpeedRequests::SpeedRequests(int refuseWith)
{
    const std::lock_guard<std::mutex> lock(noted);
    asks.clear();
    refusal = refuseWith;
}

std::vector<SpeedRequests::Asked> SpeedRequests::asked() const
{
    const std::lock_guard<std::mutex> lock(noted);
    return asks;
}

int SpeedRequests::handle(int fd, unsigned long request, void *arg)
{
    if (request == TCSETS2) {
        const auto &tio = *static_cast<const termios2 *>(arg);
        const std::lock_guard<std::mutex> lock(noted);
        asks.push_back({ tio.c_ispeed, tio.c_ospeed, byNumber(tio) });
        if (refusal != 0) {
            errno = refusal;
            return -1;
        }
    }
    return SeamHook<DriverIoctl>::original()(fd, request, arg);
}
