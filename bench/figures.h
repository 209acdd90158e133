#pragma once

#include "report.h"

#include <vector>

// One function per figure; each builds its own rig and returns its rows. Each
// is defined in the file named after the figure it measures (figuresflash.cpp
// holds the flash and its bytewise variant).

// A flash against the pauses it must make: total time, their sum, the ratio, CPU.
std::vector<Row> flashAgainstPauses();
// The same flash with every reply a byte at a time, against the pauses and
// the time the replies themselves take to cross the line.
std::vector<Row> flashRepliesByteByByte();
// From a reply on the line to the program's next message, where no pause is due.
std::vector<Row> replyLatency();
// CPU of the process with the port open and nothing happening.
std::vector<Row> idleCpu();
// Peak resident memory with the largest image loaded and its first blocks sent.
std::vector<Row> peakMemory();
// 1 MiB of chatter into the receive log: how long it takes, how long the GUI stalls.
std::vector<Row> receiveFlood();
// A chip printing lines at the whole capacity of a 115200-baud line for a
// minute, long lines and short: CPU against cat reading the same lines,
// memory once the Receive log is full, the longest GUI stall.
std::vector<Row> chattyChip();
