#pragma once

#include "bootsim.h"
#include "findchild.h"
#include "lineend.h"
#include "mainwindow.h"
#include "ptypair.h"

#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <functional>

#include <memory>

// The real window, shown offscreen, with the port list holding one line whose
// far end the bootloader simulator plays: a pty, or a real device. Going, it
// closes the window and puts the process-wide flash job state back as at
// start, for the next rig.
class WindowRig
{
public:
    using Bytes = BootSim::Bytes;

    // The five buttons a run disables and enables together, in their order.
    static const char *const kButtons[5];
    // Far longer than any flash of the images the tests write.
    static constexpr int kRunTimeoutMs = 60000;
    // Far longer than the longest pause of the program (1 s after ready).
    static constexpr std::chrono::milliseconds kStalled { 5000 };

    WindowRig();
    // The window on the device port, with the simulator on its far end.
    WindowRig(const QString &port, std::unique_ptr<LineEnd> farEnd);
    ~WindowRig();
    WindowRig(const WindowRig &) = delete;
    WindowRig &operator=(const WindowRig &) = delete;

    BootSim &sim() { return *m_sim; }
    // A new simulator on the same line, remembering nothing of the old one's
    // runs; the waits watch it from now on.
    BootSim &renewSim();
    // farEnd, with a new simulator, in place of the line the rig had: the
    // adapter plugged back in.
    void replaceLine(std::unique_ptr<LineEnd> farEnd);
    // The chip's end of the line, for a writer beside the simulator.
    const LineEnd &line() const { return *m_end; }
    MainWindow &window() { return *m_window; }
    // Destroys the window early, as closing it does.
    void closeWindow() { m_window.reset(); }
    // False when a box or dialog was left open beside the window.
    bool onlyTheWindowIsVisible() const;

    template<typename T> T *child(const char *name) const
    {
        return findChildOrDie<T>(m_window.get(), name);
    }
    void click(const char *button);

    // Makes port (or line's slave) the only entry of the port list.
    void usePort(const QString &port);
    void usePort(const PtyPair &line) { usePort(QString::fromStdString(line.slaveName())); }
    // Clicks Open Port; true when the port opened and line heard the
    // firmware-information request. The waits below watch that line.
    bool openPort(const BootSim &line);
    bool openPort() { return openPort(*m_sim); }

    // Bytes that differ from block to block, so a frame cut from the wrong
    // offset shows.
    static Bytes patternImage(std::size_t size);
    QString writeImage(const Bytes &image);
    // The same, into the rig's folder under name, over what it held.
    QString writeImage(const Bytes &image, const QString &name);
    // A path in the rig's own temporary folder.
    QString tempPath(const QString &name) const { return m_dir.filePath(name); }
    // Load File, through the real file dialog; true when the path was taken.
    bool loadFirmware(const QString &path);
    // What Load File leaves behind, without the dialog.
    void chooseImage(const QString &path);

    bool buttonsEnabled(bool enabled) const;
    bool runFinished() const;
    // Waits until done() holds. A run that stops moving, nothing crossing the
    // line for longer than any pause of the program, fails the wait at once
    // instead of at timeoutMs, and the wait says where the run stood.
    bool waitWhileMoving(const std::function<bool()> &done, int timeoutMs = kRunTimeoutMs);
    bool waitForRunEnd()
    {
        return waitWhileMoving([this] { return runFinished(); });
    }
    // True when nothing crossed the watched line for quiet, counting from
    // since at the earliest.
    bool lineQuietFor(std::chrono::milliseconds quiet, BootSim::Clock::time_point since = {}) const;
    QStringList sendLinesAfterOpen() const;
    QStringList receiveLines() const;

private:
    void start(const QString &port);

    QTemporaryDir m_dir;
    int m_images = 0;
    std::unique_ptr<LineEnd> m_end;
    std::unique_ptr<BootSim> m_sim;
    std::unique_ptr<MainWindow> m_window;
    const BootSim *m_line = nullptr;
};
