/*
 * A precise timer measures event loop stalls as the time between ticks, the first counted from
 * construction.
 */
#include "heartbeat.h"

Heartbeat::Heartbeat(std::chrono::milliseconds period, std::function<void()> onTick)
    : m_onTick(std::move(onTick)), m_last(Clock::now())
{
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &Heartbeat::tick);
    m_timer.start(period);
}

void Heartbeat::tick()
{
    const auto now = Clock::now();
    const auto gap = std::chrono::duration_cast<std::chrono::microseconds>(now - m_last);
    if (gap > m_longest) {
        m_longest = gap;
        m_longestEnd = now;
    }
    // Set before the callback, so time spent in m_onTick counts towards the next gap.
    m_last = now;
    if (m_onTick)
        m_onTick();
}
