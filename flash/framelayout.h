#pragma once

#include "flashstate.h"
#include "frames.h"

// Every frame the program writes opens with these two bytes and closes with the
// CRC of everything before it, high byte first.
inline constexpr unsigned char kFrameStart[] = { 0x55, 0x66 };
inline constexpr int kFrameStartSize = sizeof kFrameStart;
inline constexpr int kCrcSize = 2;

// Stores the CRC of the first `covered` bytes right after them.
inline void sealFrame(unsigned char *frame, int covered)
{
    calcCRC(frame, covered);
    frame[covered] = crchigh;
    frame[covered + 1] = crclow;
}
