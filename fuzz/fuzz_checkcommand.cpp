// Reply classification of arbitrary chunks, checked against the bytes
// themselves: only the first three decide, and byte 5 for "ready".

#include "frames.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr int kNotAResponse = 1;
constexpr int kReady = 32;
constexpr std::uint8_t kReadyByte = 0x32;
constexpr std::size_t kReadyStatusOffset = 5;
constexpr std::uint8_t kReadyStatus = 0x00;

struct Code
{
    std::uint8_t byte;
    int code;
};
constexpr Code kCodes[] = { { 0x32, 32 }, { 0x33, 33 }, { 0x34, 34 }, { 0x35, 35 }, { 0x36, 36 } };

int expectedCode(const std::uint8_t *bytes, std::size_t size)
{
    if (size < 3 || bytes[0] != 0x55 || bytes[1] != 0x66)
        return kNotAResponse;
    for (const Code &c : kCodes) {
        if (bytes[2] != c.byte)
            continue;
        if (c.byte != kReadyByte)
            return c.code;
        const bool ready = size > kReadyStatusOffset && bytes[kReadyStatusOffset] == kReadyStatus;
        return ready ? kReady : kNotAResponse;
    }
    return kNotAResponse;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // Exactly the chunk's bytes on the heap, so a read past them is caught.
    std::unique_ptr<char[]> chunk(new char[size]);
    std::memcpy(chunk.get(), data, size);
    if (checkCommand(chunk.get(), static_cast<int>(size)) != expectedCode(data, size))
        std::abort();
    return 0;
}
