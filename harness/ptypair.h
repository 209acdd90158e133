#pragma once

#include "lineend.h"

#include <string>
#include <vector>

// A pseudo-terminal pair in raw mode. The test holds the master side and plays
// the chip; the program opens slaveName() like any serial device.
class PtyPair : public LineEnd
{
public:
    PtyPair();
    ~PtyPair() override;
    PtyPair(const PtyPair &) = delete;
    PtyPair &operator=(const PtyPair &) = delete;

    const std::string &slaveName() const { return m_slaveName; }
    int masterFd() const { return m_master; }
    int fd() const override { return m_master; }
    void hangUp() override { closeMaster(); }

    void write(const std::vector<unsigned char> &bytes);
    void write(const std::string &text);
    // Reads until count bytes have arrived or timeoutMs passes without a byte.
    std::vector<unsigned char> read(std::size_t count, int timeoutMs = 2000);
    // Everything that arrives until the line has been quiet for quietMs.
    std::vector<unsigned char> drain(int quietMs = 100);
    // Hangs the line up, as unplugging a USB adapter does.
    void closeMaster();

private:
    int m_master = -1;
    int m_slave = -1; // held open so the master never reads EIO before the program opens
    std::string m_slaveName;
};
