#include "frames.h"

#include "flashstate.h"
#include "framelayout.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr int kHexTextPerByte = 5; // "0xHH "

constexpr std::uint16_t kCrcInitial = 0xFFFF;
constexpr std::uint16_t kCrcPolynomial = 0xA001; // 0x8005, bit-reversed for right shifts

// A code's decimal digits are its command byte's hex digits: code 34 is 0x34.
constexpr int kCodeToCommandByte = 18;

constexpr int kCommandByteOffset = kFrameStartSize;
constexpr unsigned char kCommandBody[] = { 0x00, 0x01, 0xAA };
constexpr int kCommandCovered = kCommandByteOffset + 1 + sizeof kCommandBody;
static_assert(kCommandCovered + kCrcSize == kCommandFrameSize);

constexpr int kReplyCodeDecided = kCommandByteOffset + 1;
constexpr int kReadyStatusOffset = kReplySize - 1;
constexpr unsigned char kReadyStatus = 0x00;

} // namespace

QByteArray char2hexstr(const char *data, int len)
{
    QByteArray text;
    if (len <= 0)
        return text;
    text.reserve(qsizetype(len) * kHexTextPerByte);
    for (int i = 0; i < len; ++i) {
        const auto byte = static_cast<unsigned char>(data[i]);
        text += "0x";
        text += kHexDigits[byte >> 4];
        text += kHexDigits[byte & 0x0F];
        text += ' ';
    }
    return text;
}

void calcCRC(unsigned char *data, int len)
{
    std::uint16_t crc = kCrcInitial;
    for (int i = 0; i < len; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1u) ? (crc >> 1) ^ kCrcPolynomial : crc >> 1;
    }
    crchigh = static_cast<unsigned char>(crc >> 8);
    crclow = static_cast<unsigned char>(crc & 0xFF);
}

namespace {

// What the first bytes spell, by the chunk rule; undecided while fewer bytes
// have come than decide.
ReplyDecision spelledCode(const unsigned char *bytes, int count)
{
    for (int i = 0; i < kFrameStartSize; ++i) {
        if (i >= count)
            return ReplyDecision::undecided();
        if (bytes[i] != kFrameStart[i])
            return ReplyDecision::noReply();
    }
    if (count <= kCommandByteOffset)
        return ReplyDecision::undecided();
    const int code = bytes[kCommandByteOffset] - kCodeToCommandByte;
    if (code < kCodeReady || code > kCodeFactoryReset)
        return ReplyDecision::noReply();
    if (code != kCodeReady)
        return ReplyDecision::reply(code);
    if (count <= kReadyStatusOffset)
        return ReplyDecision::undecided();
    return bytes[kReadyStatusOffset] == kReadyStatus ? ReplyDecision::reply(code)
                                                     : ReplyDecision::noReply();
}

// What a line of the chip's text is made of.
bool isText(unsigned char byte)
{
    return (byte >= 0x20 && byte <= 0x7E) || byte == '\t' || byte == '\r' || byte == '\n';
}

bool isLineBreak(unsigned char byte) { return byte == '\r' || byte == '\n'; }

// A printed code that ends its line: no reply holds CR or LF right after the
// code and then pauses.
bool endsALine(const unsigned char *afterCode, int count)
{
    return count > 0 && std::all_of(afterCode, afterCode + count, isLineBreak);
}

} // namespace

// Only the first three bytes decide, and byte 5 for "ready"; the rest of a
// chunk, even a second response, is ignored.
int checkCommand(char *data, int len)
{
    return spelledCode(reinterpret_cast<const unsigned char *>(data), len).code;
}

// A ready needs a status of zero, which is no text, so only 33 to 36 can be
// mistaken for the chip's text.
ReplyDecision replyAt(const char *data, int count, bool lineQuiet)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(data);
    const ReplyDecision spelled = spelledCode(bytes, count);
    if (spelled.isUndecided())
        return lineQuiet ? ReplyDecision::noReply() : spelled;
    if (!spelled.isReply() || spelled.code == kCodeReady)
        return spelled;
    const int end = std::min(count, kReplySize);
    for (int at = kReplyCodeDecided; at < end; ++at) {
        if (!isText(bytes[at]))
            return spelled;
    }
    if (end == kReplySize)
        return ReplyDecision::noReply();
    if (!lineQuiet)
        return ReplyDecision::undecided();
    const bool lineEnd = endsALine(bytes + kReplyCodeDecided, end - kReplyCodeDecided);
    return lineEnd ? ReplyDecision::noReply() : spelled;
}

int replyDecidedBy(int code) { return code == kCodeReady ? kReplySize : kReplyCodeDecided; }

void prepareCommand(unsigned short code)
{
    std::memcpy(compack, kFrameStart, kFrameStartSize);
    compack[kCommandByteOffset] = static_cast<unsigned char>(code + kCodeToCommandByte);
    std::memcpy(compack + kCommandByteOffset + 1, kCommandBody, sizeof kCommandBody);
    sealFrame(compack, kCommandCovered);
}
