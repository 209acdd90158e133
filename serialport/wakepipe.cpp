#include "wakepipe.h"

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
