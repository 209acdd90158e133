#pragma once

#include <QString>

// What the receive log shows of a line of the chip's text: the bytes of a few
// ASCII characters (whitespace, '-' to 'a', 'z') as they are, all others
// removed.
QString receivedText(const char *data, int count);
