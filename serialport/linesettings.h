#pragma once

#include "serialtypes.h"

#include <termios.h>

struct LineSettings
{
    int baudRate = 9600;
    Parity parity = ParityNone;
    DataBits dataBits = DataBits8;
    StopBits stopBits = StopOne;
    FlowControl flowControl = FlowNone;
};

// Clears every flag that would translate, add or swallow a byte on its way in
// or out, so the line carries binary data unchanged.
void makeRaw(termios &tio);

// Writes the line settings into tio. A rate outside the standard list leaves
// the speed as it is: it is set afterwards as a custom speed. False when the
// line cannot be set up as asked.
bool applyLineSettings(const LineSettings &line, termios &tio);

bool isStandardRate(int baudRate);
