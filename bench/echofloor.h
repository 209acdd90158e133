#pragma once

#include "probes.h"
#include "ptypair.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

// What the machine alone costs for the reply-to-next-message step: a bare
// echo on a pty pair of its own answers each 6-byte reply with a 265-byte
// frame at once, as a program with no work and no GUI would. Run beside the
// program, it sees the same load from the rest of the machine.
class EchoFloor
{
public:
    explicit EchoFloor(std::chrono::milliseconds period);
    ~EchoFloor();
    EchoFloor(const EchoFloor &) = delete;
    EchoFloor &operator=(const EchoFloor &) = delete;

    // Stops both threads; from a reply written to the echo's first byte read.
    std::vector<double> stopUs();

private:
    void echo(int fd);
    void probe();

    PtyPair m_pty;
    std::chrono::milliseconds m_period;
    std::atomic<bool> m_stop { false };
    std::vector<double> m_samples;
    int m_slave = -1;
    std::thread m_echo;
    std::thread m_probe;
};
