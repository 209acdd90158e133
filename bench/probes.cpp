#include "probes.h"

#include <QEventLoop>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

long statusKb(const std::string &field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, field.size() + 1, field + ":") != 0)
            continue;
        std::istringstream value(line.substr(field.size() + 1));
        long kb = -1;
        value >> kb;
        return kb;
    }
    return -1;
}

double percentile(std::vector<double> samples, double p)
{
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * double(samples.size())));
    return samples[std::clamp<std::size_t>(rank, 1, samples.size()) - 1];
}

void runEventLoopFor(std::chrono::milliseconds duration)
{
    QEventLoop loop;
    QTimer::singleShot(duration, &loop, &QEventLoop::quit);
    loop.exec();
}

Heartbeat::Heartbeat(std::chrono::milliseconds period, std::function<void()> onTick)
    : m_onTick(std::move(onTick)), m_last(BenchClock::now())
{
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &Heartbeat::tick);
    m_timer.start(period);
}

void Heartbeat::tick()
{
    const auto now = BenchClock::now();
    const auto gap = std::chrono::duration_cast<std::chrono::microseconds>(now - m_last);
    if (gap > m_longest) {
        m_longest = gap;
        m_longestEnd = now;
    }
    m_last = now;
    if (m_onTick)
        m_onTick();
}
