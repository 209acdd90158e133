#include "serialdriver.h"

#include "retry.h"

#include <sys/ioctl.h>

namespace {

int systemIoctl(int fd, unsigned long request, void *arg) { return ::ioctl(fd, request, arg); }

} // namespace

std::atomic<DriverIoctl> serialDriverIoctl { systemIoctl };

int driverRequest(int fd, unsigned long request, void *arg)
{
    const DriverIoctl driver = serialDriverIoctl;
    return retryOnEintr([&] { return driver(fd, request, arg); });
}
