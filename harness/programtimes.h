#pragma once

#include "bootsim.h"
#include "seamhook.h"
#include "serialdevice.h"

#include <algorithm>
#include <mutex>
#include <vector>

// When the program itself wrote each byte and had each byte read, taken in
// the serial layer's own calls for as long as it lives. The simulator's
// times are no measure of the program's pacing: a simulator thread scheduled
// late makes the pause before a frame it reads late look short.
class ProgramTimes
{
public:
    using Clock = BootSim::Clock;

    ProgramTimes()
    {
        std::lock_guard lock(s_mutex);
        s_written.clear();
        s_read.clear();
    }

    // When the write that carries the byte at offset in everything written began.
    Clock::time_point writeOf(std::size_t offset) const
    {
        std::lock_guard lock(s_mutex);
        return offset < s_written.size() ? s_written[offset].at : Clock::time_point::max();
    }

    // When the read that completed the first occurrence of bytes returned.
    Clock::time_point readOf(const BootSim::Bytes &bytes) const
    {
        std::lock_guard lock(s_mutex);
        const auto found = std::search(s_read.begin(), s_read.end(), bytes.begin(), bytes.end(),
                                       [](const Byte &b, std::uint8_t v) { return b.value == v; });
        if (found == s_read.end())
            return Clock::time_point::max();
        return (found + long(bytes.size()) - 1)->at;
    }

private:
    struct Byte
    {
        std::uint8_t value;
        Clock::time_point at;
    };

    static ssize_t noteWrite(int fd, const void *data, std::size_t size)
    {
        const Clock::time_point at = Clock::now();
        const ssize_t n = SeamHook<DeviceWrite>::original()(fd, data, size);
        note(s_written, data, n, at);
        return n;
    }

    static ssize_t noteRead(int fd, void *data, std::size_t size)
    {
        const ssize_t n = SeamHook<DeviceRead>::original()(fd, data, size);
        note(s_read, data, n, Clock::now());
        return n;
    }

    static void note(std::vector<Byte> &bytes, const void *data, ssize_t n, Clock::time_point at)
    {
        std::lock_guard lock(s_mutex);
        const auto *p = static_cast<const std::uint8_t *>(data);
        for (ssize_t i = 0; i < n; ++i)
            bytes.push_back({ p[i], at });
    }

    static inline std::mutex s_mutex;
    static inline std::vector<Byte> s_written;
    static inline std::vector<Byte> s_read;
    const SeamHook<DeviceWrite> m_write { deviceWrite, noteWrite };
    const SeamHook<DeviceRead> m_read { deviceRead, noteRead };
};
