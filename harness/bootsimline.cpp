// The simulator's thread: it polls the line, reads what the program writes,
// answers each message as the hook or the bootloader says, and writes what is
// due, noting each write for the order check.
#include "bootsim.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <utility>

using namespace std::chrono_literals;

namespace {

// A run of unknown bytes is one message once the line has been quiet this long.
constexpr auto kUnknownQuiet = 20ms;
constexpr std::size_t kReadChunk = 4096;

} // namespace

void BootSim::run()
{
    for (;;) {
        pollfd fds[2] = { { m_wake[0], POLLIN, 0 }, { -1, 0, 0 } };
        int timeout = -1;
        {
            std::lock_guard lock(m_mutex);
            if (m_stop)
                return;
            if (m_unplugRequested && !m_hungUp)
                hangUpLine();
            const auto now = Clock::now();
            if (!m_hungUp && !m_lineDown) {
                fds[1].fd = m_line.fd();
                fds[1].events = POLLIN | (writeIsDue(now) ? POLLOUT : 0);
            }
            timeout = pollTimeoutMs(now);
        }
        if (::poll(fds, 2, timeout) < 0 && errno != EINTR)
            return;
        if (fds[0].revents & POLLIN)
            drainWake();
        if (fds[1].revents & POLLIN)
            readIncoming();
        else if (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL))
            m_lineDown = true; // would wake poll at once for ever
        service();
    }
}

bool BootSim::writeIsDue(Clock::time_point now) const
{
    return !m_out.empty() && m_out.front().due <= now;
}

int BootSim::pollTimeoutMs(Clock::time_point now) const
{
    std::vector<Clock::time_point> deadlines;
    if (!m_out.empty() && !writeIsDue(now))
        deadlines.push_back(m_out.front().due);
    if (!m_stream.empty())
        deadlines.push_back(m_streamNext);
    if (!m_unknown.empty())
        deadlines.push_back(m_unknown.times.back() + kUnknownQuiet);
    if (deadlines.empty())
        return -1;
    const auto next = *std::min_element(deadlines.begin(), deadlines.end());
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    return wait > 0 ? int(wait) : 0;
}

void BootSim::wake()
{
    const std::uint8_t byte = 1;
    // A full pipe already holds a wake-up.
    if (::write(m_wake[1], &byte, 1) < 0 && errno != EAGAIN)
        std::perror("BootSim wake");
}

void BootSim::drainWake()
{
    std::uint8_t sink[64];
    while (::read(m_wake[0], sink, sizeof sink) > 0) { }
}

void BootSim::readIncoming()
{
    std::uint8_t chunk[kReadChunk];
    const ssize_t n = ::read(m_line.fd(), chunk, sizeof chunk);
    const auto at = Clock::now();
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    if (n <= 0) {
        m_lineDown = true;
        return;
    }
    std::vector<std::size_t> added;
    {
        std::lock_guard lock(m_mutex);
        m_read += std::size_t(n);
        m_in.append(chunk, std::size_t(n), at);
        added = parseIncoming();
    }
    for (std::size_t index : added)
        answer(index);
}

void BootSim::service()
{
    const auto now = Clock::now();
    std::vector<std::size_t> added;
    {
        std::lock_guard lock(m_mutex);
        writeDue(now);
        writeStream(now);
        if (!m_unknown.empty() && now - m_unknown.times.back() >= kUnknownQuiet)
            flushUnknown(added);
    }
    for (std::size_t index : added)
        answer(index);
}

void BootSim::changed()
{
    ++m_changes;
    m_changed.notify_all();
}

void BootSim::answer(std::size_t index)
{
    Hook hook;
    Message m;
    {
        std::lock_guard lock(m_mutex);
        hook = m_hook;
        m = m_messages[index];
    }
    // Outside the lock: a hook may use the accessors or send().
    const Action action = hook ? hook(m) : reply(m);
    std::vector<Outgoing> items;
    for (const Write &w : action.writes)
        items.push_back({ w.bytes, w.gap, long(index) });
    if (action.hangUp)
        items.push_back({ {}, action.hangUpGap, long(index), true });

    std::lock_guard lock(m_mutex);
    if (action.hold) {
        m_held.insert(m_held.end(), items.begin(), items.end());
        return;
    }
    enqueue(std::move(items));
    enqueue(std::exchange(m_held, {}));
}

void BootSim::enqueue(std::vector<Outgoing> items)
{
    const auto now = Clock::now();
    auto due = m_out.empty() ? now : std::max(now, m_out.back().due);
    for (Outgoing &item : items) {
        due += item.gap;
        item.due = due;
        m_out.push_back(std::move(item));
    }
}

void BootSim::writeDue(Clock::time_point now)
{
    while (!m_hungUp && writeIsDue(now)) {
        Outgoing &item = m_out.front();
        if (item.hangUp) {
            hangUpLine();
            return;
        }
        if (item.done == 0)
            item.heardBefore = heardSoFar();
        const ssize_t n
            = ::write(m_line.fd(), item.bytes.data() + item.done, item.bytes.size() - item.done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return; // the program is not reading; poll waits for room
        if (n < 0) {
            addError(std::string("write to the line failed: ") + std::strerror(errno));
            m_out.pop_front();
            continue;
        }
        item.done += std::size_t(n);
        if (item.done < item.bytes.size())
            return;
        noteWritten(std::move(item.bytes), item.answering, item.heardBefore);
        m_out.pop_front();
    }
}

void BootSim::writeStream(Clock::time_point now)
{
    if (m_hungUp || m_stream.empty() || now < m_streamNext)
        return;
    m_streamNext = now + m_streamPeriod;
    const std::size_t heardBefore = heardSoFar();
    const ssize_t n = ::write(m_line.fd(), m_stream.data(), m_stream.size());
    // A chatty chip loses what finds no room: the stream is not queued.
    if (n > 0)
        noteWritten(Bytes(m_stream.begin(), m_stream.begin() + n), -1, heardBefore);
}

// What the program had written by now: read, or waiting to be.
std::size_t BootSim::heardSoFar() const
{
    int waiting = 0;
    if (::ioctl(m_line.fd(), FIONREAD, &waiting) != 0)
        waiting = 0;
    return m_read + std::size_t(std::max(waiting, 0));
}

void BootSim::noteWritten(Bytes bytes, long answering, std::size_t heardBefore)
{
    const auto now = Clock::now();
    hearQuietLine(now);
    m_hearing.write(bytes);
    for (const Hearing::Heard &heard : m_hearing.take())
        m_heard.push_back(heard);
    m_writtenSize += bytes.size();
    m_sent.push_back({ m_writtenSize, now, heardBefore });
    forgetSent(now);
    m_lastWrite = now;
    m_lineHeld = true;
    m_written.push_back({ std::move(bytes), now, answering });
    changed();
}

void BootSim::hangUpLine()
{
    m_line.hangUp();
    m_hungUp = true;
    m_out.clear();
    m_held.clear();
    m_stream.clear();
    changed();
}
