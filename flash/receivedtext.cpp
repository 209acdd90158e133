#include "receivedtext.h"

namespace {

// Whitespace, '-' to 'a' and 'z': the range '.' to 'a', a hyphen, the small z,
// capitals, digits and whitespace, which is all the log lets through.
bool shown(char c)
{
    return (c >= '\t' && c <= '\r') || c == ' ' || (c >= '-' && c <= 'a') || c == 'z';
}

} // namespace

// Every character shown is ASCII, and in UTF-8 an ASCII byte is never part of
// another character, so the bytes are filtered before decoding: the reading
// thread does this for every chunk.
QString receivedText(const char *data, int count)
{
    QString text;
    text.reserve(count);
    for (int i = 0; i < count; ++i) {
        if (shown(data[i]))
            text += QLatin1Char(data[i]);
    }
    return text;
}
