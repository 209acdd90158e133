#include "timedapplication.h"

#include <QThread>

#include <utility>

void TimedApplication::startRecording()
{
    m_log.clear();
    m_recording = true;
}

std::vector<TimedApplication::Delivery> TimedApplication::stopRecording()
{
    m_recording = false;
    return std::exchange(m_log, {});
}

bool TimedApplication::notify(QObject *receiver, QEvent *event)
{
    if (!m_recording || m_depth > 0 || QThread::currentThread() != thread())
        return QApplication::notify(receiver, event);
    const QEvent::Type type = event->type();
    const auto start = BenchClock::now();
    ++m_depth;
    const bool result = QApplication::notify(receiver, event);
    --m_depth;
    m_log.push_back({ start, BenchClock::now(), type, receiver });
    return result;
}
