#pragma once

#include "bootsim.h"

// What the chip says happened in a run, read from the bytes it wrote in
// answer to each message: the program's word for a completed run is checked
// against these, never against what the program itself decided.

// The chip holds the image as sent, acknowledged every block of it (55 66 33
// and the block's number after each block) and then the image's end (55 66 34
// after command 34).
bool chipTookImage(const BootSim &sim, const BootSim::Bytes &image);

// The chip acknowledged the factory reset: 55 66 36 after command 36. Any
// other answer, such as the 55 66 35 of a chip that leaves boot mode instead,
// is none.
bool chipAcknowledgedReset(const BootSim &sim);
