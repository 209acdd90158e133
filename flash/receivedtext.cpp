#include "receivedtext.h"

namespace {

// What the log has always let through: whitespace, '-' to 'a' and 'z'. The
// filter was once written "[.-a-zA-Z\d\s]", whose "-z" is a hyphen and a z.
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
