#pragma once

#include "cputime.h"
#include "mainwindow.h"
#include "probes.h"

#include <QObject>

#include <atomic>
#include <mutex>
#include <sys/types.h>
#include <vector>

// Listens where the window emits its receive texts, on the reading thread:
// when "ACK (33)" and "ACK (34)" went out (the reply has been read and
// classified by then, and not yet answered), and which thread that is, whose
// CPU time the scheduler keeps: a clock read for each text would cost that
// thread a system call that the program does not make.
class ReadingThreadProbe
{
public:
    explicit ReadingThreadProbe(MainWindow &window);

    std::vector<BenchClock::time_point> unpacedAcks() const;

    // Since the port opened; zero before the first text, or once the thread is gone.
    CpuTime cpu() const;

private:
    void note(const QString &text);

    QObject m_context;
    mutable std::mutex m_mutex;
    std::vector<BenchClock::time_point> m_acks;
    std::atomic<pid_t> m_tid { 0 };
};
