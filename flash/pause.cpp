#include "pause.h"

#include <chrono>
#include <thread>

namespace {

void sleepFor(unsigned int microseconds)
{
    std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
}

} // namespace

std::atomic<PauseCall> pauseCall { sleepFor };

void pauseMicroseconds(unsigned int microseconds) { pauseCall.load()(microseconds); }
