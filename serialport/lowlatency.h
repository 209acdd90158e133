#pragma once

// USB-serial adapters hold received bytes back until a latency timer expires
// (16 ms by default on FTDI chips), so each acknowledgement can arrive that
// much late. A driver's low-latency flag shortens the wait (FTDI: 1 ms).
// Drivers without the request, ptys among them, refuse it and nothing changes.

// What the request changed, for close to put back.
struct LowLatency
{
    bool changed = false;
    int previousFlags = 0;
};

// Asks the driver of fd for low-latency handling; a refusal is no error.
LowLatency requestLowLatency(int fd);
// Gives the driver back the flags it had before the request.
void restoreLatency(int fd, const LowLatency &before);
