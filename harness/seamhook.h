#pragma once

#include <atomic>

// Puts hook in place of one of the serial layer's replaceable system calls
// (deviceWrite, deviceRead, serialDriverIoctl) for as long as it lives. The
// hook hands what it lets through to original().
template<typename Call> class SeamHook
{
public:
    SeamHook(std::atomic<Call> &seam, Call hook) : m_seam(seam), m_saved(seam)
    {
        s_original = m_saved;
        seam = hook;
    }
    ~SeamHook() { m_seam = m_saved; }
    SeamHook(const SeamHook &) = delete;
    SeamHook &operator=(const SeamHook &) = delete;

    static Call original() { return s_original; }

private:
    static inline std::atomic<Call> s_original { nullptr };
    std::atomic<Call> &m_seam;
    Call m_saved;
};
