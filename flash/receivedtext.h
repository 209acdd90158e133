#pragma once

#include <QString>

// What the receive log shows of a chunk that is not an acknowledgement: the
// bytes decoded as local 8-bit text, with all but a few characters removed.
QString receivedText(const char *data, int count);
