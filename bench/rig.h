#pragma once

#include "bootsim.h"
#include "mainwindow.h"
#include "ptypair.h"

#include <QTemporaryDir>

#include <chrono>
#include <cstdint>
#include <memory>

class QPushButton;

// One measured setup: the real window, offscreen, with its port open on a pty
// whose master the bootloader simulator plays. Going, it closes the window
// and leaves the process-wide flash job state as at start, for the next rig.
class Rig
{
public:
    Rig();
    ~Rig();
    Rig(const Rig &) = delete;
    Rig &operator=(const Rig &) = delete;

    BootSim &sim() { return *m_sim; }
    MainWindow &window() { return *m_window; }

    template<typename T> T *child(const char *name) const
    {
        T *found = m_window->findChild<T *>(name);
        if (!found)
            qFatal("no child %s", name);
        return found;
    }

    // A firmware file of size bytes in the rig's temporary folder, written in
    // pieces so that the bench itself never holds a whole image.
    QString writeImage(std::int64_t size);
    // What Load File leaves behind, without the file dialog and its own memory.
    void chooseImage(const QString &path);
    void clickFlash();
    // Runs the event loop until a run ends (the buttons come back).
    bool waitForRunEnd(std::chrono::milliseconds timeout);

private:
    QPushButton *button(const char *name) const;

    QTemporaryDir m_dir;
    std::unique_ptr<PtyPair> m_pty;
    std::unique_ptr<BootSim> m_sim;
    std::unique_ptr<MainWindow> m_window;
};
