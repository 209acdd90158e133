#pragma once

#include "lineend.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <mutex>
#include <sys/types.h>
#include <thread>

// One of the rig's emulated USB-to-UART bridges (tests/drivers/usbchip),
// plugged into the guest's dummy_hcd for the kernel's own driver to bind. Its
// UART's far end and what it reports stay with this object across unplugs,
// so that a window rig's simulator stays on the line through a replug.
class EmulatedAdapter
{
public:
    // The chip's line as it last reported it (usbchip's "line" report).
    struct Line
    {
        double rate = 0;
        int dataBits = 0;
        QString parity; // N, O, E, M or S
        QString stopBits; // 1, 1.5 or 2
        bool autoXonXoff = false;
    };

    // chip as usbchip names it; udc from /sys/class/udc.
    EmulatedAdapter(const QString &chip, const QString &udc);
    ~EmulatedAdapter();
    EmulatedAdapter(const EmulatedAdapter &) = delete;
    EmulatedAdapter &operator=(const EmulatedAdapter &) = delete;

    // Starts the chip and waits for the tty that driver (its name in sysfs)
    // makes of it; the tty's device node, empty when none came within limit.
    QString plug(const QString &driver, std::chrono::milliseconds limit);
    // Kills the chip, as pulling the cable does; true once it is gone.
    bool unplug();

    // The far end of the chip's UART, for a window rig's simulator; what an
    // earlier test left on it is dropped.
    std::unique_ptr<LineEnd> farEnd();
    // Whether the chip reads what the host sends.
    bool take(bool taking);

    Line line() const;
    // The last control requests the chip saw, one a line, oldest first.
    QStringList lastRequests(int count) const;
    // Those it stalled, among the last few hundred it saw.
    QStringList stalled() const;

private:
    void readReports();

    QString m_chip;
    QString m_udc;
    int m_data[2] = { -1, -1 }; // ours, the chip's
    int m_report[2] = { -1, -1 };
    pid_t m_pid = -1;
    mutable std::mutex m_mutex;
    QStringList m_requests;
    QString m_line;
    std::thread m_reader;
};
