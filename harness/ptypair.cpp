/*
 * Opens a raw pseudo-terminal and moves bytes over its master side, while the slave's name is kept
 * for the program to open. Writes go on until everything is out, and reads end at a count, a
 * silence or a hang-up. Closing the master hangs up the line and may come before destruction.
 */
#include "ptypair.h"

#include <cerrno>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

PtyPair::PtyPair()
{
    char name[256] = {};
    termios raw {};
    cfmakeraw(&raw);
    if (openpty(&m_master, &m_slave, name, &raw, nullptr) != 0)
        throw std::runtime_error("openpty failed");
    m_slaveName = name;
}

PtyPair::~PtyPair()
{
    closeMaster();
    if (m_slave >= 0)
        ::close(m_slave);
}

void PtyPair::write(const std::vector<unsigned char> &bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(m_master, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw std::runtime_error("write to pty master failed");
        // A write may take only part of the bytes, so the next one starts where it stopped.
        done += static_cast<std::size_t>(n);
    }
}

void PtyPair::write(const std::string &text)
{
    write(std::vector<unsigned char>(text.begin(), text.end()));
}

std::vector<unsigned char> PtyPair::read(std::size_t count, int timeoutMs)
{
    std::vector<unsigned char> out;
    unsigned char chunk[4096];
    while (out.size() < count) {
        pollfd p { m_master, POLLIN, 0 };
        const int ready = ::poll(&p, 1, timeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        // The timeout starts afresh for each chunk, so it limits the silence, not the whole read.
        if (ready <= 0 || !(p.revents & POLLIN))
            break;
        const ssize_t n = ::read(m_master, chunk, std::min(sizeof chunk, count - out.size()));
        if (n <= 0)
            break;
        out.insert(out.end(), chunk, chunk + n);
    }
    return out;
}

std::vector<unsigned char> PtyPair::drain(int quietMs)
{
    // The largest size_t is never reached, so only silence or a hang-up ends this.
    return read(static_cast<std::size_t>(-1), quietMs);
}

void PtyPair::closeMaster()
{
    if (m_master >= 0)
        ::close(m_master);
    m_master = -1;
}
