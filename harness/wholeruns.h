#pragma once

#include "chipmodel.h"
#include "pause.h"
#include "protocoloracle.h"
#include "seamhook.h"

#include <string>

// One session at the bench, judged by the protocol oracle: the real window on
// a pty with the chip model on its far end, the port opened, one to three
// runs of Flash or Factory Reset, each left to the chip; when the chip falls
// silent the test lets it answer late, sends a late 35 or closes the window,
// and now and then closes the window in the middle of a run, during whatever
// pause the program is in. The driver's choices (image, runs, closes) and the
// chip's come from separate sources, so that each can be repeated.
struct SessionResult
{
    oracle::Verdict verdict;
    std::string problem; // the session could not be played: the port did not open
    int runs = 0;
    int completed = 0;
    int leftEarly = 0;
    bool closedInRun = false;
    int stalls = 0;
};

// Needs a QApplication, and the pauses shortened (ShortPauses) for the
// oracle's times to hold.
SessionResult runSession(Choices &driver, Choices &chip);

// The program's pauses ten times shorter while it lives: the order of
// everything on the line stays, and the oracle's times count on this factor.
class ShortPauses
{
public:
    static constexpr unsigned kDivisor = 10;
    ShortPauses();

private:
    SeamHook<PauseCall> m_hook;
};
