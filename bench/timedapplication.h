#pragma once

#include "probes.h"

#include <QApplication>
#include <QEvent>

#include <vector>

// The bench's application object. While recording it also times every
// top-level event delivery on the GUI thread, to show what kept the thread
// from its event loop.
class TimedApplication : public QApplication
{
public:
    struct Delivery
    {
        BenchClock::time_point start;
        BenchClock::time_point end;
        QEvent::Type type;
        const QObject *receiver;
    };

    TimedApplication(int &argc, char **argv) : QApplication(argc, argv) { }

    static TimedApplication *instance() { return static_cast<TimedApplication *>(qApp); }

    void startRecording();
    std::vector<Delivery> stopRecording();

    bool notify(QObject *receiver, QEvent *event) override;

private:
    bool m_recording = false;
    int m_depth = 0;
    std::vector<Delivery> m_log;
};
