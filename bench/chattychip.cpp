#include "chattychip.h"

#include <csignal>
#include <ctime>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr long kBitsPerByte = 10; // start, 8 data, stop

// Only async-signal-safe calls after fork() in a threaded process: the lines
// are made beforehand.
[[noreturn]] void chatter(int fd, const std::string &lines, std::size_t lineBytes,
                          std::chrono::nanoseconds period)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    timespec next {};
    ::clock_gettime(CLOCK_MONOTONIC, &next);
    for (std::size_t at = 0; at < lines.size(); at += lineBytes) {
        const long ns = next.tv_nsec + long(period.count());
        next.tv_sec += ns / 1000000000;
        next.tv_nsec = ns % 1000000000;
        ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        if (::write(fd, lines.data() + at, lineBytes) < 0)
            ::_exit(1);
    }
    ::_exit(0);
}

} // namespace

ChattyChip::ChattyChip(int fd, int baud, std::size_t lineBytes, std::chrono::seconds duration)
    : m_period(std::chrono::nanoseconds(std::chrono::seconds(1)) * long(lineBytes) * kBitsPerByte
               / baud)
{
    const long count = long(duration / m_period);
    std::string lines;
    lines.reserve(std::size_t(count) * lineBytes);
    for (long n = 0; n < count; ++n)
        lines += line(n, lineBytes);
    m_child = ::fork();
    if (m_child == 0)
        chatter(fd, lines, lineBytes, m_period);
}

ChattyChip::~ChattyChip()
{
    if (m_child <= 0)
        return;
    ::kill(m_child, SIGKILL);
    ::waitpid(m_child, nullptr, 0);
}

std::string ChattyChip::line(long n, std::size_t lineBytes)
{
    std::string text = "T+" + std::to_string(n) + " head 214.5 C, bed 60.1 C, fan 2300 rpm, OK";
    text.resize(lineBytes - 1, ' ');
    return text + "\n";
}
