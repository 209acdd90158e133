#pragma once

// Holds the calling thread; the bootloader's only flow control is these pauses.
void pauseMicroseconds(unsigned int microseconds);
