#include "pause.h"

#include <chrono>
#include <thread>

void pauseMicroseconds(unsigned int microseconds)
{
    std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
}
