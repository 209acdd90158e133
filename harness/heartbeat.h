#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>

// Ticks on the GUI thread every period and keeps the longest gap between two
// ticks: how long the thread was kept from its event loop.
class Heartbeat : public QObject
{
public:
    using Clock = std::chrono::steady_clock;

    Heartbeat(std::chrono::milliseconds period, std::function<void()> onTick);

    std::chrono::microseconds longestGap() const { return m_longest; }
    // The tick that ended the longest gap.
    Clock::time_point longestGapEnd() const { return m_longestEnd; }

private:
    void tick();

    QTimer m_timer;
    std::function<void()> m_onTick;
    Clock::time_point m_last;
    std::chrono::microseconds m_longest {};
    Clock::time_point m_longestEnd;
};
