#include "wakepipe.h"

#include "interruptsignal.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

bool makeNonBlockingCloseOnExec(int fd)
{
    const int status = fcntl(fd, F_GETFL);
    return status >= 0 && fcntl(fd, F_SETFL, status | O_NONBLOCK) == 0
        && fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

} // namespace

WakePipe::WakePipe()
{
    int fds[2];
    if (pipe(fds) != 0)
        return;
    if (makeNonBlockingCloseOnExec(fds[0]) && makeNonBlockingCloseOnExec(fds[1])) {
        m_readFd = fds[0];
        m_writeFd = fds[1];
        return;
    }
    ::close(fds[0]);
    ::close(fds[1]);
}

WakePipe::~WakePipe()
{
    if (!isValid())
        return;
    ::close(m_readFd);
    ::close(m_writeFd);
}

void WakePipe::wake()
{
    const unsigned char token = 1;
    // EAGAIN means the pipe is full, so a wake-up is pending anyway.
    [[maybe_unused]] const ssize_t written = ::write(m_writeFd, &token, 1);
}

void WakePipe::drain()
{
    unsigned char sink[64];
    while (::read(m_readFd, sink, sizeof sink) > 0) { }
}

namespace {

// Not the one that bounds a close.
int wakeSignal() { return SIGRTMIN + 5; }

bool installHandler()
{
    static const bool installed = installInterruptHandler(wakeSignal());
    return installed;
}

} // namespace

bool ThreadWake::available() { return installHandler(); }

void ThreadWake::attach()
{
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, wakeSignal());
    pthread_sigmask(SIG_BLOCK, &blocked, &m_waitMask);
    sigdelset(&m_waitMask, wakeSignal());
    const std::lock_guard<std::mutex> lock(m_lock);
    m_thread = pthread_self();
    m_attached = true;
    // A wake-up asked for before now found nobody; what it was for is checked
    // after this.
    m_pending = false;
}

void ThreadWake::detach()
{
    const std::lock_guard<std::mutex> lock(m_lock);
    m_attached = false;
}

void ThreadWake::wake()
{
    if (m_pending.exchange(true))
        return;
    const std::lock_guard<std::mutex> lock(m_lock);
    if (m_attached)
        pthread_kill(m_thread, wakeSignal());
}

int ThreadWake::wait(pollfd *fds, nfds_t count, int timeoutMs)
{
    timespec timeout {};
    timeout.tv_sec = timeoutMs / 1000;
    timeout.tv_nsec = long(timeoutMs % 1000) * 1000000;
    const int ready = ::ppoll(fds, count, timeoutMs < 0 ? nullptr : &timeout, &m_waitMask);
    // Cleared before the caller looks at why it was woken, so that a wake-up
    // for something it does not see yet sends a signal of its own.
    if (ready < 0 && errno == EINTR)
        m_pending = false;
    return ready;
}
