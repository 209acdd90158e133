// The receive log's text filter on arbitrary chunks, checked against a
// character-by-character filter over the same decoding.

#include "receivedtext.h"

#include <QString>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Whitespace, '-' to 'a' (the pattern's range plus its literal hyphen), and 'z'.
bool shown(char16_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || (c >= 0x2D && c <= 0x61) || c == 0x7A;
}

QString expectedText(const std::uint8_t *data, std::size_t size)
{
    // The local 8-bit encoding is UTF-8 on every Unix-like system Qt 6 runs on.
    const QString decoded
        = QString::fromUtf8(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    QString text;
    for (QChar c : decoded) {
        if (shown(c.unicode()))
            text += c;
    }
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // Exactly the chunk's bytes on the heap, so a read past them is caught.
    std::unique_ptr<char[]> chunk(new char[size]);
    std::memcpy(chunk.get(), data, size);
    if (receivedText(chunk.get(), static_cast<int>(size)) != expectedText(data, size))
        std::abort();
    return 0;
}
