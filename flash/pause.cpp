#include "pause.h"

#include "cserialport.h"

#include <chrono>

namespace {

bool waitFor(CSerialPort &port, unsigned int microseconds)
{
    return port.waitUnlessClosing(std::chrono::microseconds(microseconds));
}

} // namespace

std::atomic<PauseCall> pauseCall { waitFor };

bool pauseMicroseconds(CSerialPort &port, unsigned int microseconds)
{
    return pauseCall.load()(port, microseconds);
}
