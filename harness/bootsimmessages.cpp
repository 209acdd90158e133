// The program's messages as the simulator reads them: how the bytes it
// receives split into messages, how they are named, and the checks on each
// one's bytes. Which reply a message answers is checked in bootsimorder.cpp.
#include "bootsiminternal.h"

#include <algorithm>
#include <cstdio>
#include <utility>

using namespace bootsim;

namespace {

constexpr std::size_t kRequestSize = 2;
// Two sync bytes, the code, three body bytes at 3 to 5 and the CRC at 6 and 7 make the eight.
constexpr std::size_t kCommandSize = 8;
constexpr std::size_t kCommandBodyOffset = 3;
constexpr std::uint8_t kCommandBody[] = { 0x00, 0x01, 0xAA };
constexpr std::size_t kBlockNumberOffset = 3;
constexpr std::size_t kBlockLengthOffset = 5;
// The data begins here, so a full block takes 7 + 256 + 2 = 265 bytes.
constexpr std::size_t kBlockHeader = 7;
constexpr std::size_t kCrcSize = 2;
constexpr int kBlockData = 256;

constexpr std::uint16_t kCrcInit = 0xFFFF;
constexpr std::uint16_t kCrcPolynomial = 0xA001; // 0x8005 bit-reversed

constexpr std::size_t kDumpLimit = 16;

enum class Scan { NeedMore, NotAMessage, Complete };

struct Found
{
    // The default makes a plain "return {}" mean "wait for more bytes", which is how the scan
    // functions use it.
    Scan scan = Scan::NeedMore;
    std::size_t size = 0;
    Kind kind = Kind::Unknown;
};

Found sized(const Bytes &b, std::size_t size, Kind kind)
{
    if (b.size() < size)
        return {};
    return { Scan::Complete, size, kind };
}

// High byte first: 01 00 gives 256. The caller has to make sure that offset + 1 lies inside b.
int field16(const Bytes &b, std::size_t offset) { return b[offset] << 8 | b[offset + 1]; }

Found scanRequest(const Bytes &b)
{
    if (b.size() < kRequestSize)
        return {};
    if (b[1] == kFirmwareInfo)
        return { Scan::Complete, kRequestSize, Kind::FirmwareInfo };
    if (b[1] == kBootMode)
        return { Scan::Complete, kRequestSize, Kind::BootMode };
    // parseIncoming() then drops the first byte only, so the second is looked at again as a
    // possible start.
    return { Scan::NotAMessage };
}

Found scanBlock(const Bytes &b)
{
    if (b.size() < kBlockHeader)
        return {};
    const int length = field16(b, kBlockLengthOffset);
    // Trusting an impossible length would swallow the messages behind it.
    if (length < 1 || length > kBlockData)
        return { Scan::Complete, kBlockHeader, Kind::Block };
    // A block of 256 bytes could still be the last one. It counts as Block until a Cmd34 makes
    // relabelLastBlock() change it.
    const Kind kind = length < kBlockData ? Kind::LastBlock : Kind::Block;
    return sized(b, kBlockHeader + std::size_t(length) + kCrcSize, kind);
}

// Tests each byte as soon as it is there, so a wrong second or third byte is rejected at once
// instead of waiting for a frame that will never be completed.
Found scanFrame(const Bytes &b)
{
    if (b.size() < 2)
        return {};
    if (b[1] != kSync1)
        return { Scan::NotAMessage };
    if (b.size() < 3)
        return {};
    switch (b[2]) {
    case kBlock:
        return scanBlock(b);
    case kEndImage:
        return sized(b, kCommandSize, Kind::Cmd34);
    case kLeaveBoot:
        return sized(b, kCommandSize, Kind::Cmd35);
    case kFactoryReset:
        return sized(b, kCommandSize, Kind::Cmd36);
    }
    return { Scan::NotAMessage };
}

// Judges only what stands at the front of b and keeps no state, so after NeedMore the same bytes
// can simply be scanned again once more have arrived.
Found scan(const Bytes &b)
{
    if (b.empty())
        return {};
    if (b[0] == kRequest)
        return scanRequest(b);
    if (b[0] == kSync0)
        return scanFrame(b);
    return { Scan::NotAMessage };
}

// The pattern must take exactly one unsigned. Text beyond 15 characters would be cut off; the
// longest pattern used here, 0x%04X with a 16-bit value, gives six.
std::string format(const char *pattern, unsigned value)
{
    char text[16];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

std::string hexBytes(const std::uint8_t *data, std::size_t len)
{
    std::string out;
    for (std::size_t i = 0; i < len; ++i)
        out += (i ? " " : "") + format("%02X", data[i]);
    return out;
}

std::string dump(const Bytes &b)
{
    // Twenty bytes print as "(20): ", the first sixteen in hex and " ...", so a long run of
    // garbage keeps its true count but not its full text.
    const std::size_t shown = std::min(b.size(), kDumpLimit);
    return "(" + std::to_string(b.size()) + "): " + hexBytes(b.data(), shown)
        + (shown < b.size() ? " ..." : "");
}

} // namespace

namespace bootsim {

std::string codeList(const std::vector<std::uint8_t> &codes)
{
    std::string out;
    for (std::size_t i = 0; i < codes.size(); ++i)
        out += (i ? " or " : "") + format("%02X", codes[i]);
    return out;
}

std::string describe(const BootSim::Message &m)
{
    if (isBlock(m.kind))
        return "block " + std::to_string(m.block);
    return "command " + format("0x%02X", m.command);
}

} // namespace bootsim

// All bytes of one call get the same arrival time. bytes and times must stay equally long, because
// take() and moveFirstTo() index and erase them in step.
void BootSim::Incoming::append(const std::uint8_t *data, std::size_t len, Clock::time_point at)
{
    bytes.insert(bytes.end(), data, data + len);
    times.insert(times.end(), len, at);
}

// Needs at least one byte, which holds because scan() answers NeedMore for an empty buffer. An
// empty target takes over the stream offset first, so a run of unknown bytes keeps the offset of
// its first byte however many follow.
void BootSim::Incoming::moveFirstTo(Incoming &other)
{
    if (other.empty())
        other.offset = offset;
    other.append(bytes.data(), 1, times.front());
    bytes.erase(bytes.begin());
    times.erase(times.begin());
    ++offset;
}

// count must lie between 1 and the bytes held. For a known kind it comes from scan(), which has
// made sure that the code and, for blocks, the header fields are there to read.
BootSim::Message BootSim::Incoming::take(std::size_t count, Kind kind)
{
    Message m;
    m.kind = kind;
    m.offset = offset;
    m.bytes.assign(bytes.begin(), bytes.begin() + long(count));
    m.firstByte = times.front();
    m.lastByte = times[count - 1];
    if (kind == Kind::FirmwareInfo || kind == Kind::BootMode)
        m.command = m.bytes[1];
    else if (kind != Kind::Unknown)
        m.command = m.bytes[2];
    if (isBlock(kind)) {
        m.block = field16(m.bytes, kBlockNumberOffset);
        m.length = field16(m.bytes, kBlockLengthOffset);
    }
    bytes.erase(bytes.begin(), bytes.begin() + long(count));
    times.erase(times.begin(), times.begin() + long(count));
    // offset is the stream position of the first byte still held: taking 8 bytes at offset 10
    // leaves 18.
    offset += count;
    return m;
}

// Returns the indexes of the messages recorded in this call. Each pass that goes on removes at
// least one byte from m_in, so the loop ends. Unknown bytes stay in m_unknown when it returns, so
// garbage split over two reads still becomes one message.
std::vector<std::size_t> BootSim::parseIncoming()
{
    std::vector<std::size_t> added;
    for (;;) {
        const Found found = scan(m_in.bytes);
        if (found.scan == Scan::NeedMore)
            return added;
        if (found.scan == Scan::NotAMessage) {
            m_in.moveFirstTo(m_unknown);
            continue;
        }
        // The unknown bytes came before this message, so they have to be recorded first to keep
        // m_messages in stream order.
        flushUnknown(added);
        added.push_back(record(m_in.take(found.size, found.kind)));
    }
}

void BootSim::flushUnknown(std::vector<std::size_t> &added)
{
    if (!m_unknown.empty())
        added.push_back(record(m_unknown.take(m_unknown.bytes.size(), Kind::Unknown)));
}

// Checks the message before storing it, so while check() runs m_messages ends with the message
// before; relabelLastBlock() relies on that. The index is set first and equals the position the
// message will get.
std::size_t BootSim::record(Message m)
{
    m.index = m_messages.size();
    check(m);
    m_messages.push_back(std::move(m));
    changed();
    return m_messages.size() - 1;
}

// Works from the low bit up, hence the reversed polynomial. No data gives FFFF, a single 00 gives
// 40BF.
std::uint16_t BootSim::crc16(const std::uint8_t *data, std::size_t len)
{
    std::uint16_t crc = kCrcInit;
    for (std::size_t i = 0; i < len; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? (crc >> 1) ^ kCrcPolynomial : crc >> 1;
    }
    return crc;
}

const char *BootSim::kindName(Kind kind)
{
    switch (kind) {
    case Kind::FirmwareInfo:
        return "FirmwareInfo";
    case Kind::BootMode:
        return "BootMode";
    case Kind::Block:
        return "Block";
    case Kind::LastBlock:
        return "LastBlock";
    case Kind::Cmd34:
        return "Cmd34";
    case Kind::Cmd35:
        return "Cmd35";
    case Kind::Cmd36:
        return "Cmd36";
    case Kind::Unknown:
        break;
    }
    return "Unknown";
}

void BootSim::check(Message &m)
{
    switch (m.kind) {
    case Kind::Unknown:
        addError("unknown bytes " + dump(m.bytes));
        return;
    // A FirmwareInfo request takes no part in the order check: it leaves m_before and the mark as
    // they were.
    case Kind::FirmwareInfo:
        return;
    case Kind::BootMode:
        startOrder(m);
        break;
    case Kind::Block:
    case Kind::LastBlock:
        // checkOrder() has to run even for a block with a bad length, since it moves the mark on.
        // It yields the code of the reply answered, or 0 if none fitted.
        checkBlock(m, checkOrder(m));
        break;
    case Kind::Cmd34:
        checkOrder(m);
        checkCommand(m);
        relabelLastBlock();
        break;
    case Kind::Cmd35:
    case Kind::Cmd36:
        checkOrder(m);
        checkCommand(m);
        break;
    }
}

void BootSim::checkBlock(const Message &m, std::uint8_t answered)
{
    const std::string what = describe(m);
    // scanBlock() cuts such a block to its seven header bytes, so there is no CRC or data to look
    // at. Returning here also leaves m_lastBlock and the image unchanged.
    if (m.length < 1 || m.length > kBlockData) {
        addError(what + ": data length " + std::to_string(m.length) + ", expected 1..256");
        return;
    }
    checkCrc(m, what);
    // After a ready the image starts again at 1. Any other result, 0 included, counts on from the
    // last block: after 4 comes 5.
    const int expected = answered == kReady ? 1 : m_lastBlock + 1;
    if (m.block != expected)
        addError(what + ": expected block " + std::to_string(expected));
    else if (m.block > 1 && m_lastLength < kBlockData)
        addError(what + " follows block " + std::to_string(m_lastBlock) + " of "
                 + std::to_string(m_lastLength)
                 + " bytes; only the last block may be shorter than 256");

    // Block 1 begins a new image, so what an earlier attempt left is dropped.
    if (m.block == 1)
        m_image.clear();
    m_image.insert(m_image.end(), m.bytes.begin() + kBlockHeader, m.bytes.end() - kCrcSize);
    // Takes the number received, not the one expected. If 7 comes instead of 5, the next block is
    // expected to be 8, and one gap gives one numbering error.
    m_lastBlock = m.block;
    m_lastLength = m.length;
}

void BootSim::checkCommand(const Message &m)
{
    const std::string what = describe(m);
    const std::uint8_t *body = m.bytes.data() + kCommandBodyOffset;
    if (!std::equal(std::begin(kCommandBody), std::end(kCommandBody), body))
        addError(what + ": bytes 3..5 are " + hexBytes(body, sizeof kCommandBody) + ", expected "
                 + hexBytes(kCommandBody, sizeof kCommandBody));
    checkCrc(m, what);
}

void BootSim::checkCrc(const Message &m, const std::string &what)
{
    // The CRC covers everything before its own two bytes, the sync bytes included.
    const std::size_t covered = m.bytes.size() - kCrcSize;
    const unsigned expected = crc16(m.bytes.data(), covered);
    const unsigned got = unsigned(field16(m.bytes, covered));
    if (got != expected)
        addError(what + ": bad CRC " + format("0x%04X", got) + ", expected "
                 + format("0x%04X", expected));
}

// Only the command that ends the image tells a full last block from the others.
void BootSim::relabelLastBlock()
{
    // Goes back from the newest message, past requests and garbage that say nothing about the
    // image. The first other message decides: a Block becomes LastBlock, anything else stays, and
    // older messages are not touched.
    for (auto it = m_messages.rbegin(); it != m_messages.rend(); ++it) {
        if (it->kind == Kind::FirmwareInfo || it->kind == Kind::Unknown)
            continue;
        if (it->kind == Kind::Block)
            it->kind = Kind::LastBlock;
        return;
    }
}

void BootSim::addError(std::string text) { m_errors.push_back(std::move(text)); }
