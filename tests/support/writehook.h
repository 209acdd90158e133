#pragma once

#include "serialdevice.h"

#include <atomic>

// Puts hook in place of the serial layer's device write for as long as it
// lives. The hook hands what it lets through to forward().
class WriteHook
{
public:
    explicit WriteHook(DeviceWrite hook) : m_saved(deviceWrite)
    {
        s_forward = m_saved;
        deviceWrite = hook;
    }
    ~WriteHook() { deviceWrite = m_saved; }
    WriteHook(const WriteHook &) = delete;
    WriteHook &operator=(const WriteHook &) = delete;

    static ssize_t forward(int fd, const void *data, std::size_t size)
    {
        return s_forward.load()(fd, data, size);
    }

private:
    static inline std::atomic<DeviceWrite> s_forward { nullptr };
    DeviceWrite m_saved;
};
