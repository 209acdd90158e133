#include "readingthreadprobe.h"

#include <fstream>
#include <string>
#include <unistd.h>

ReadingThreadProbe::ReadingThreadProbe(MainWindow &window)
{
    // Through a context of its own, so that the connection goes with the probe.
    QObject::connect(
        &window, &MainWindow::emitUpdateReceive, &m_context,
        [this](const QString &text) { note(text); }, Qt::DirectConnection);
}

std::vector<BenchClock::time_point> ReadingThreadProbe::unpacedAcks() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_acks;
}

CpuTime ReadingThreadProbe::cpu() const
{
    const pid_t tid = m_tid;
    if (tid == 0)
        return {};
    std::ifstream schedstat("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    long long ns = 0;
    schedstat >> ns;
    return std::chrono::nanoseconds(ns);
}

void ReadingThreadProbe::note(const QString &text)
{
    if (m_tid == 0)
        m_tid = pid_t(::gettid());
    if (text != "ACK (33)" && text != "ACK (34)")
        return;
    const auto now = BenchClock::now();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_acks.push_back(now);
}
