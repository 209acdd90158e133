#pragma once

#include <QString>

#include <chrono>

class WindowRig;

// What the Send log and the Action line say when a run loses its line: the
// device is gone (code 12).
inline const QString kLineLost("Connection lost, run stopped (code 12: not exist error)");

// Checks the window once a run has lost its line and the port has closed:
// the Send log says so once, followed only by the port's closing; the Action
// line says so; Open Port and the other buttons are back; the run's image,
// last frame and reset flag are released. Then, for a second, that the
// window says nothing more and the process uses less CPU than quietCpu: a
// reading thread left polling the dead line would take most of that second.
// QtTest failures end the caller's test; check QTest::currentTestFailed()
// after it.
void checkLostLineEndedTheRun(const WindowRig &rig, std::chrono::milliseconds quietCpu);
