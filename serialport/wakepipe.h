#pragma once

#include <atomic>
#include <csignal>
#include <mutex>
#include <poll.h>
#include <pthread.h>

// A self-pipe: its read end sits in a poll() beside the device, so another
// thread can end that wait (a write waiting for room, when the port closes).
class WakePipe
{
public:
    WakePipe();
    ~WakePipe();
    WakePipe(const WakePipe &) = delete;
    WakePipe &operator=(const WakePipe &) = delete;

    bool isValid() const { return m_readFd >= 0; }
    int pollFd() const { return m_readFd; }

    // Never blocks: a full pipe already holds a pending wake-up.
    void wake();
    void drain();

private:
    int m_readFd = -1;
    int m_writeFd = -1;
};

// Wakes one thread out of its poll with a signal, so that the thread waits on
// nothing but the descriptors it reads. The signal is blocked on that thread
// except inside wait(): one sent before the wait ends it at once instead of
// being lost, and none ever cuts short the thread's other calls.
class ThreadWake
{
public:
    // False when no signal can be had for waking.
    static bool available();
    // On the thread to be woken, before its first wait().
    void attach();
    // On that thread, before it ends; wake() reaches nobody after it.
    void detach();
    // From any thread, the attached one included.
    void wake();
    // As poll(), with timeoutMs -1 for none; -1 and EINTR when woken.
    int wait(pollfd *fds, nfds_t count, int timeoutMs);

private:
    std::mutex m_lock; // guards m_thread and m_attached
    pthread_t m_thread {};
    bool m_attached = false;
    // A signal is on its way: the others need not send one.
    std::atomic<bool> m_pending { false };
    sigset_t m_waitMask {};
};
