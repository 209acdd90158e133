#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>

// A chip that prints lines without pause, as fast as a serial line of that
// speed carries them, into the chip's end of the line. It runs in a process of
// its own, so that neither its CPU time nor its memory counts as the
// program's, and it stops when it goes.
class ChattyChip
{
public:
    ChattyChip(int fd, int baud, std::size_t lineBytes, std::chrono::seconds duration);
    ~ChattyChip();
    ChattyChip(const ChattyChip &) = delete;
    ChattyChip &operator=(const ChattyChip &) = delete;

    // 8N1: ten bits on the line for every byte.
    std::chrono::nanoseconds linePeriod() const { return m_period; }
    // The text of line n, as the chip sends it.
    static std::string line(long n, std::size_t lineBytes);

private:
    std::chrono::nanoseconds m_period;
    pid_t m_child = -1;
};
