// The simulator as a test holds it: starting and stopping its thread, the
// calls that queue bytes or hang the line up, and the accessors and waits on
// what it recorded. The thread itself is in bootsimline.cpp.
#include "bootsim.h"

#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>
#include <utility>

BootSim::BootSim(LineEnd &line) : m_line(line)
{
    if (::pipe2(m_wake, O_NONBLOCK | O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    // Non-blocking, so that a program that stops reading cannot wedge the
    // thread in write() and keep the destructor from joining it.
    m_lineFlags = ::fcntl(m_line.fd(), F_GETFL);
    ::fcntl(m_line.fd(), F_SETFL, m_lineFlags | O_NONBLOCK);
    m_thread = std::thread([this] { run(); });
}

BootSim::~BootSim()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    wake();
    m_thread.join();
    ::close(m_wake[0]);
    ::close(m_wake[1]);
    if (m_line.fd() >= 0)
        ::fcntl(m_line.fd(), F_SETFL, m_lineFlags);
}

void BootSim::script(Hook hook)
{
    std::lock_guard lock(m_mutex);
    m_hook = std::move(hook);
}

void BootSim::send(const Bytes &bytes)
{
    std::lock_guard lock(m_mutex);
    Outgoing item;
    item.bytes = bytes;
    enqueue({ item });
    wake();
}

void BootSim::send(const std::string &text) { send(BootSim::text(text)); }

void BootSim::startStream(const Bytes &bytes, std::chrono::milliseconds period)
{
    std::lock_guard lock(m_mutex);
    m_stream = bytes;
    m_streamPeriod = period;
    m_streamNext = Clock::now();
    wake();
}

void BootSim::stopStream()
{
    std::lock_guard lock(m_mutex);
    m_stream.clear();
}

void BootSim::unplug()
{
    std::unique_lock lock(m_mutex);
    m_unplugRequested = true;
    wake();
    m_changed.wait(lock, [this] { return m_hungUp; });
}

std::vector<BootSim::Message> BootSim::messages() const
{
    std::lock_guard lock(m_mutex);
    return m_messages;
}

std::vector<BootSim::Kind> BootSim::kinds() const
{
    std::lock_guard lock(m_mutex);
    std::vector<Kind> out;
    for (const Message &m : m_messages)
        out.push_back(m.kind);
    return out;
}

std::vector<std::string> BootSim::errors() const
{
    std::lock_guard lock(m_mutex);
    return m_errors;
}

std::string BootSim::errorsText() const
{
    std::lock_guard lock(m_mutex);
    std::string out;
    for (const std::string &e : m_errors)
        out += e + "\n";
    return out;
}

BootSim::Bytes BootSim::image() const
{
    std::lock_guard lock(m_mutex);
    return m_image;
}

std::vector<BootSim::Written> BootSim::written() const
{
    std::lock_guard lock(m_mutex);
    return m_written;
}

bool BootSim::hungUp() const
{
    std::lock_guard lock(m_mutex);
    return m_hungUp;
}

bool BootSim::waitFor(const std::function<bool()> &done, std::chrono::milliseconds timeout) const
{
    const auto deadline = Clock::now() + timeout;
    std::unique_lock lock(m_mutex);
    for (;;) {
        const std::uint64_t seen = m_changes;
        // done() may call the accessors, which take the lock.
        lock.unlock();
        if (done())
            return true;
        lock.lock();
        if (!m_changed.wait_until(lock, deadline, [&] { return m_changes != seen; })) {
            lock.unlock();
            return done();
        }
    }
}

bool BootSim::waitForMessages(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_messages.size() >= count; });
}
