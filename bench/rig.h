#pragma once

#include "windowrig.h"

#include <chrono>
#include <cstdint>

// One measured setup: the test rig with its port already open.
class Rig : public WindowRig
{
public:
    Rig();

    // A firmware file of size bytes, written in pieces so that the bench
    // itself never holds a whole image.
    QString writeImageOfSize(std::int64_t size);
    // Runs the event loop until a run ends (the buttons come back).
    bool waitForRunEnd(std::chrono::milliseconds timeout);
};
