#pragma once

#include "seamhook.h"
#include "serialdevice.h"

#include <atomic>
#include <cerrno>
#include <cstddef>

// Makes the serial layer's writes of one size fail with error, as a driver
// that refuses them (EPERM) or a device that is gone (EIO) does, for as long
// as it lives.
class RefusedWrites
{
public:
    RefusedWrites(std::size_t size, int error)
    {
        s_size = size;
        s_error = error;
    }

private:
    static ssize_t refuse(int fd, const void *data, std::size_t size)
    {
        if (size != s_size)
            return SeamHook<DeviceWrite>::original()(fd, data, size);
        errno = s_error;
        return -1;
    }

    static inline std::atomic<std::size_t> s_size { 0 };
    static inline std::atomic<int> s_error { 0 };
    const SeamHook<DeviceWrite> m_hook { deviceWrite, refuse };
};
