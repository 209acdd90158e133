#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

using BenchClock = std::chrono::steady_clock;

// A "kB" field of /proc/self/status (VmHWM, VmRSS), in kibibytes; -1 if absent.
long statusKb(const std::string &field);

// Nearest-rank percentile, p in 0..100; 0 for no samples.
double percentile(std::vector<double> samples, double p);

// Runs the event loop, blocking in it between events, for that long.
void runEventLoopFor(std::chrono::milliseconds duration);

// Ticks on the GUI thread every period and keeps the longest gap between two
// ticks: how long the thread was kept from its event loop.
class Heartbeat : public QObject
{
public:
    Heartbeat(std::chrono::milliseconds period, std::function<void()> onTick);

    std::chrono::microseconds longestGap() const { return m_longest; }
    // The tick that ended the longest gap.
    BenchClock::time_point longestGapEnd() const { return m_longestEnd; }

private:
    void tick();

    QTimer m_timer;
    std::function<void()> m_onTick;
    BenchClock::time_point m_last;
    std::chrono::microseconds m_longest {};
    BenchClock::time_point m_longestEnd;
};
