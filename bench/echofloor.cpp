#include "echofloor.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <unistd.h>

namespace {

constexpr unsigned char kReply[] = { 0x55, 0x66, 0x33, 0x00, 0x01, 0x00 };
constexpr std::size_t kFrameBytes = 265;
constexpr int kStopCheckMs = 100;
constexpr int kAnswerTimeoutMs = 1000;

bool readable(int fd, int timeoutMs)
{
    pollfd p { fd, POLLIN, 0 };
    return ::poll(&p, 1, timeoutMs) > 0 && (p.revents & POLLIN);
}

} // namespace

EchoFloor::EchoFloor(std::chrono::milliseconds period) : m_period(period)
{
    m_slave = ::open(m_pty.slaveName().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_slave < 0)
        throw std::runtime_error("cannot open the echo's pty");
    m_echo = std::thread([this] { echo(m_slave); });
    m_probe = std::thread([this] { probe(); });
}

EchoFloor::~EchoFloor() { stopUs(); }

std::vector<double> EchoFloor::stopUs()
{
    m_stop = true;
    if (m_probe.joinable())
        m_probe.join();
    if (m_echo.joinable())
        m_echo.join();
    if (m_slave >= 0)
        ::close(m_slave);
    m_slave = -1;
    return m_samples;
}

void EchoFloor::echo(int fd)
{
    const std::vector<unsigned char> frame(kFrameBytes, 0x55);
    unsigned char sink[4096];
    while (!m_stop) {
        if (readable(fd, kStopCheckMs) && ::read(fd, sink, sizeof sink) > 0
            && ::write(fd, frame.data(), frame.size()) < 0)
            return;
    }
}

void EchoFloor::probe()
{
    const int master = m_pty.masterFd();
    unsigned char sink[4096];
    while (!m_stop) {
        std::this_thread::sleep_for(m_period);
        // The rest of the last frame, so that this sample starts on a quiet line.
        while (readable(master, 0) && ::read(master, sink, sizeof sink) > 0) { }
        if (::write(master, kReply, sizeof kReply) != ssize_t(sizeof kReply))
            return;
        const auto written = BenchClock::now();
        if (!readable(master, kAnswerTimeoutMs) || ::read(master, sink, sizeof sink) <= 0)
            continue;
        m_samples.push_back(
            std::chrono::duration<double, std::micro>(BenchClock::now() - written).count());
    }
}
