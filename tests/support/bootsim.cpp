/*
 * Plays the chip's end of a serial line against the program at the other end, and judges what that
 * program sends. One thread polls the line and a wake pipe: received bytes are cut into messages,
 * checked for order, numbering, fixed bytes and CRC, recorded, then answered through a hook or the
 * standard reply, whose writes wait in a timed queue. What is written is also fed to Hearing,
 * which finds the replies in it as the program would, so that the order check knows which
 * acknowledgement a message may answer. The test's thread shares this state under m_mutex and
 * waits on m_changed.
 */
#include "bootsim.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <unistd.h>
#include <utility>

using namespace std::chrono_literals;

namespace {

using Bytes = BootSim::Bytes;
using Kind = BootSim::Kind;

constexpr std::uint8_t kRequest = 0x10;
constexpr std::uint8_t kFirmwareInfo = 0x05;
constexpr std::uint8_t kBootMode = 0x66;
constexpr std::uint8_t kSync0 = 0x55;
constexpr std::uint8_t kSync1 = 0x66;
constexpr std::uint8_t kReady = 0x32;
constexpr std::uint8_t kBlock = 0x33;
constexpr std::uint8_t kEndImage = 0x34;
constexpr std::uint8_t kLeaveBoot = 0x35;
constexpr std::uint8_t kFactoryReset = 0x36;
constexpr std::uint8_t kStatusReady = 0x00;
// A reply is 55 66, the code, a 16-bit field and the status, so the status is byte 5 of 6.
constexpr std::size_t kStatusOffset = 5;
constexpr std::size_t kReplySize = 6;
constexpr std::size_t kCodeReplyOwn = 3; // 55 66 and the code

constexpr std::size_t kRequestSize = 2;
constexpr std::size_t kCommandSize = 8;
constexpr std::size_t kCommandBodyOffset = 3;
constexpr std::uint8_t kCommandBody[] = { 0x00, 0x01, 0xAA };
constexpr std::size_t kBlockNumberOffset = 3;
constexpr std::size_t kBlockLengthOffset = 5;
// 55 66 33, two bytes of block number and two of length. A full block thus takes 7 + 256 + 2 = 265
// bytes.
constexpr std::size_t kBlockHeader = 7;
constexpr std::size_t kCrcSize = 2;
constexpr int kBlockData = 256;

constexpr std::uint16_t kCrcInit = 0xFFFF;
constexpr std::uint16_t kCrcPolynomial = 0xA001; // 0x8005 bit-reversed

// A run of unknown bytes is one message once the line has been quiet this long.
constexpr auto kUnknownQuiet = 20ms;
// How long the program waits for the rest of what may begin a reply.
constexpr auto kReplyWait = 150ms;
// How long before a message arrived a write may still have reached the
// program only after it wrote the message: the time both take through the
// line, and a simulator that is late to read.
constexpr auto kInFlight = 100ms;
constexpr std::size_t kDumpLimit = 16;
constexpr std::size_t kReadChunk = 4096;

// NeedMore leaves the bytes where they are until more arrive; NotAMessage gives up the first byte
// alone, since a message may begin at the next.
enum class Scan { NeedMore, NotAMessage, Complete };

// The defaults mean NeedMore, so a scanner's empty return asks for more bytes.
struct Found
{
    Scan scan = Scan::NeedMore;
    std::size_t size = 0;
    Kind kind = Kind::Unknown;
};

// Complete is reported once the whole message is buffered, so Incoming::take() and the checks can
// index into it without testing the size again.
Found sized(const Bytes &b, std::size_t size, Kind kind)
{
    if (b.size() < size)
        return {};
    return { Scan::Complete, size, kind };
}

// High byte first: 01 02 gives 258. The caller makes sure that both bytes are there.
int field16(const Bytes &b, std::size_t offset) { return b[offset] << 8 | b[offset + 1]; }

Found scanRequest(const Bytes &b)
{
    if (b.size() < kRequestSize)
        return {};
    if (b[1] == kFirmwareInfo)
        return { Scan::Complete, kRequestSize, Kind::FirmwareInfo };
    if (b[1] == kBootMode)
        return { Scan::Complete, kRequestSize, Kind::BootMode };
    return { Scan::NotAMessage };
}

// The length field decides the size: 256 makes a Block of 265 bytes, 100 a LastBlock of 109. With
// an impossible length the header alone is taken, checkBlock() reports it, and what follows is
// scanned afresh.
Found scanBlock(const Bytes &b)
{
    if (b.size() < kBlockHeader)
        return {};
    const int length = field16(b, kBlockLengthOffset);
    // Trusting an impossible length would swallow the messages behind it.
    if (length < 1 || length > kBlockData)
        return { Scan::Complete, kBlockHeader, Kind::Block };
    // A short block can only be the last. A last block of exactly 256 bytes looks like any other
    // here and is renamed by relabelLastBlock() when the 34 arrives.
    const Kind kind = length < kBlockData ? Kind::LastBlock : Kind::Block;
    return sized(b, kBlockHeader + std::size_t(length) + kCrcSize, kind);
}

// Refuses at the earliest byte that rules a message out. In 55 55 66 33 the first 55 is given up
// at once and the block is found from the second.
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

bool isBlock(Kind kind) { return kind == Kind::Block || kind == Kind::LastBlock; }

// The acknowledgements a message may answer, after the message before it. A
// 33 acknowledges a block and leads to nothing after any other message.
std::vector<std::uint8_t> answers(Kind kind, Kind before)
{
    // A 32 is allowed after a block too: the image then starts again, and checkBlock() expects
    // block 1.
    const bool afterBlock = isBlock(before);
    switch (kind) {
    case Kind::Block:
    case Kind::LastBlock:
        if (afterBlock)
            return { kReady, kBlock };
        return { kReady };
    case Kind::Cmd34:
        if (afterBlock)
            return { kBlock };
        // With no block before it, a 34 has nothing to answer, and the empty list makes
        // checkOrder() report it.
        return {};
    case Kind::Cmd35:
        return { kEndImage, kFactoryReset };
    case Kind::Cmd36:
        return { kReady };
    default:
        return {};
    }
}

// Printable ASCII, tab and line breaks. 55 66 33 is itself the text "Uf3", so decide() needs this
// to tell a reply from printed output.
bool isText(std::uint8_t byte)
{
    return (byte >= 0x20 && byte <= 0x7E) || byte == '\t' || byte == '\r' || byte == '\n';
}

bool isLineBreak(std::uint8_t byte) { return byte == '\r' || byte == '\n'; }

enum class Verdict { Undecided, NoReply, Reply };

// The defaults mean NoReply, so an empty return refuses the first byte.
struct Decision
{
    Verdict verdict = Verdict::NoReply;
    std::size_t own = 0; // bytes the reply holds that no other may start in
    std::size_t decidedBy = 0; // bytes up to the one that decided it
};

// The beginning of a reply stays open while bytes may still follow; once the line goes quiet it is
// no reply.
Decision undecidedUnless(bool quiet) { return { quiet ? Verdict::NoReply : Verdict::Undecided }; }

// Whether the count bytes at b begin a reply; quiet says that the line goes
// quiet after them.
Decision decide(const std::uint8_t *b, std::size_t count, bool quiet)
{
    if (count == 0)
        return undecidedUnless(quiet);
    if (b[0] != kSync0)
        return {};
    if (count == 1)
        return undecidedUnless(quiet);
    if (b[1] != kSync1)
        return {};
    if (count == 2)
        return undecidedUnless(quiet);
    const std::uint8_t code = b[2];
    if (code == kReady) {
        // A ready counts only with all six bytes and status 00. Cut short by a quiet line, it is
        // no reply.
        if (count < kReplySize)
            return undecidedUnless(quiet);
        if (b[kStatusOffset] != kStatusReady)
            return {};
        return { Verdict::Reply, kReplySize, kReplySize };
    }
    // The codes 33 to 36 are told by their first three bytes; the field and the status behind them
    // are looked at only to rule out text.
    if (code < kBlock || code > kFactoryReset)
        return {};
    const std::size_t seen = std::min(count, kReplySize);
    // One byte that is not text proves the reply. In 55 66 33 00 01 00 that is byte 3, so the
    // reply owns 3 bytes and is decided by 4. Owning no more than the code lets another reply be
    // found right behind it.
    for (std::size_t i = kCodeReplyOwn; i < seen; ++i) {
        if (!isText(b[i]))
            return { Verdict::Reply, kCodeReplyOwn, i + 1 };
    }
    if (seen == kReplySize)
        return {}; // "Uf3" and three more characters: the chip's text
    if (!quiet)
        return { Verdict::Undecided };
    // A line the chip printed that ends in a code.
    const bool lineEnds
        = seen > kCodeReplyOwn && std::all_of(b + kCodeReplyOwn, b + seen, isLineBreak);
    // The count is tested first because all_of holds for an empty range: a bare 55 66 33 followed
    // by quiet is a reply, while "Uf3" with a line break is text.
    if (lineEnds)
        return {};
    return { Verdict::Reply, kCodeReplyOwn, seen };
}

// The pattern must take exactly one unsigned value. Text beyond 15 characters would be cut off by
// snprintf.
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

// The size counts the whole message even when the bytes are cut at kDumpLimit: 20 bytes print as
// "(20): ", 16 bytes in hex and " ...".
std::string dump(const Bytes &b)
{
    const std::size_t shown = std::min(b.size(), kDumpLimit);
    return "(" + std::to_string(b.size()) + "): " + hexBytes(b.data(), shown)
        + (shown < b.size() ? " ..." : "");
}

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

} // namespace

// Empty writes are dropped, so a message without a standard reply yields an action that writes
// nothing. The gap is counted from the write before.
BootSim::Action &BootSim::Action::then(Bytes bytes, std::chrono::milliseconds gap)
{
    if (!bytes.empty())
        writes.push_back({ std::move(bytes), gap });
    return *this;
}

// The added writes keep their own gaps, and a hold or hangUp set on either side stays set.
BootSim::Action &BootSim::Action::then(const Action &more)
{
    writes.insert(writes.end(), more.writes.begin(), more.writes.end());
    hold = hold || more.hold;
    hangUp = hangUp || more.hangUp;
    return *this;
}

// Each byte gets the time of its read, so bytes and times stay equally long; messages take their
// first and last times from there.
void BootSim::Incoming::append(const std::uint8_t *data, std::size_t len, Clock::time_point at)
{
    bytes.insert(bytes.end(), data, data + len);
    times.insert(times.end(), len, at);
}

// Needs at least one byte. The offset is the stream position of the first byte held, so an empty
// receiver takes it over before the byte moves.
void BootSim::Incoming::moveFirstTo(Incoming &other)
{
    if (other.empty())
        other.offset = offset;
    other.append(bytes.data(), 1, times.front());
    bytes.erase(bytes.begin());
    times.erase(times.begin());
    ++offset;
}

// The count must be at least 1 and no more than what is held. The scanners vouch for the fields
// read here: even a block of impossible length has its seven header bytes.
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
    offset += count;
    return m;
}

void BootSim::Hearing::write(const Bytes &bytes)
{
    m_undecided.insert(m_undecided.end(), bytes.begin(), bytes.end());
    scan(false);
}

// Leaves nothing undecided, since decide() settles each start when the line is quiet.
void BootSim::Hearing::quiet() { scan(true); }

// Each byte is looked at as the start of a reply until something decides, so
// where the writes cut the stream changes nothing.
void BootSim::Hearing::scan(bool quiet)
{
    std::size_t at = 0;
    while (at < m_undecided.size()) {
        // Undecided stops the walk, and the bytes from there on wait for the next write.
        const Decision d = decide(m_undecided.data() + at, m_undecided.size() - at, quiet);
        if (d.verdict == Verdict::Undecided)
            break;
        if (d.verdict == Verdict::NoReply) {
            ++at;
            continue;
        }
        const std::size_t streamAt = m_undecidedAt + at;
        // A reply is at least three bytes long, so the code at at + 2 exists. Positions are kept
        // in the whole stream, where checkOrder() compares them with marks.
        m_found.push_back({ { streamAt, m_undecided[at + 2] }, streamAt + d.decidedBy });
        at += d.own;
    }
    m_undecided.erase(m_undecided.begin(), m_undecided.begin() + long(at));
    m_undecidedAt += at;
}

BootSim::BootSim(LineEnd &line) : m_line(line)
{
    // Both ends are non-blocking: wake() must not stall while it holds the mutex, and drainWake()
    // reads until nothing is left.
    if (::pipe2(m_wake, O_NONBLOCK | O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    // Non-blocking, so that a program that stops reading cannot wedge the
    // thread in write() and keep the destructor from joining it.
    m_lineFlags = ::fcntl(m_line.fd(), F_GETFL);
    ::fcntl(m_line.fd(), F_SETFL, m_lineFlags | O_NONBLOCK);
    // Started last, since run() uses the pipe and the line's flags at once.
    m_thread = std::thread([this] { run(); });
}

// The thread is joined before the pipe closes, because it polls that descriptor until it sees
// m_stop. The line's flags are put back only while the line still has a descriptor.
BootSim::~BootSim()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    wake();
    m_thread.join();
    ::close(m_wake[0]);
    ::close(m_wake[1]);
    if (m_line.fd() >= 0)
        ::fcntl(m_line.fd(), F_SETFL, m_lineFlags);
}

// A new hook applies from the next answer on; one that is already running is a copy and finishes.
void BootSim::script(Hook hook)
{
    std::lock_guard lock(m_mutex);
    m_hook = std::move(hook);
}

// Goes out behind whatever is queued. The wake-up is needed because the thread may be in a poll
// without a timeout.
void BootSim::send(const Bytes &bytes)
{
    std::lock_guard lock(m_mutex);
    Outgoing item;
    item.bytes = bytes;
    enqueue({ item });
    wake();
}

void BootSim::send(const std::string &text) { send(BootSim::text(text)); }

// Replaces a running stream, and its first write is due at once.
void BootSim::startStream(const Bytes &bytes, std::chrono::milliseconds period)
{
    std::lock_guard lock(m_mutex);
    m_stream = bytes;
    m_streamPeriod = period;
    m_streamNext = Clock::now();
    wake();
}

// No wake-up is needed: at worst the thread wakes once at the old deadline and finds nothing to
// write.
void BootSim::stopStream()
{
    std::lock_guard lock(m_mutex);
    m_stream.clear();
}

// The thread itself hangs up, so the line does not go away under its poll or read; this call
// returns when that is done. Do not call it from a hook: hooks run on that same thread, and the
// wait would not end.
void BootSim::unplug()
{
    std::unique_lock lock(m_mutex);
    m_unplugRequested = true;
    wake();
    m_changed.wait(lock, [this] { return m_hungUp; });
}

std::vector<BootSim::Message> BootSim::messages() const
{
    std::lock_guard lock(m_mutex);
    return m_messages;
}

// A kind can still change after it was seen here: the last full Block becomes LastBlock when the
// 34 arrives.
std::vector<BootSim::Kind> BootSim::kinds() const
{
    std::lock_guard lock(m_mutex);
    std::vector<Kind> out;
    for (const Message &m : m_messages)
        out.push_back(m.kind);
    return out;
}

std::vector<std::string> BootSim::errors() const
{
    std::lock_guard lock(m_mutex);
    return m_errors;
}

std::string BootSim::errorsText() const
{
    std::lock_guard lock(m_mutex);
    std::string out;
    for (const std::string &e : m_errors)
        out += e + "\n";
    return out;
}

BootSim::Bytes BootSim::image() const
{
    std::lock_guard lock(m_mutex);
    return m_image;
}

std::vector<BootSim::Written> BootSim::written() const
{
    std::lock_guard lock(m_mutex);
    return m_written;
}

bool BootSim::hungUp() const
{
    std::lock_guard lock(m_mutex);
    return m_hungUp;
}

bool BootSim::waitFor(const std::function<bool()> &done, std::chrono::milliseconds timeout) const
{
    const auto deadline = Clock::now() + timeout;
    std::unique_lock lock(m_mutex);
    for (;;) {
        // Noted before done() runs unlocked. A change that happens meanwhile makes the counter
        // differ, so the wait below returns at once instead of missing it.
        const std::uint64_t seen = m_changes;
        // done() may call the accessors, which take the lock.
        lock.unlock();
        if (done())
            return true;
        lock.lock();
        // The deadline covers the whole call, not each round. When it passes, done() is asked one
        // last time.
        if (!m_changed.wait_until(lock, deadline, [&] { return m_changes != seen; })) {
            lock.unlock();
            return done();
        }
    }
}

bool BootSim::waitForMessages(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_messages.size() >= count; });
}

// A block's acknowledgement repeats its number: block 258 is answered 55 66 33 01 02 00. Firmware
// requests and unknown bytes get an empty reply.
BootSim::Bytes BootSim::standardReply(const Message &m)
{
    switch (m.kind) {
    case Kind::BootMode:
        return ack(kReady);
    case Kind::Block:
    case Kind::LastBlock:
        return ack(kBlock, std::uint16_t(m.block));
    case Kind::Cmd34:
    case Kind::Cmd35:
    case Kind::Cmd36:
        return ack(m.command);
    default:
        return {};
    }
}

BootSim::Bytes BootSim::ack(std::uint8_t code, std::uint16_t field)
{
    return { kSync0,      kSync1, code, std::uint8_t(field >> 8), std::uint8_t(field & 0xFF),
             kStatusReady };
}

BootSim::Bytes BootSim::text(const std::string &s) { return Bytes(s.begin(), s.end()); }

BootSim::Action BootSim::reply(const Message &m) { return Action().then(standardReply(m)); }

BootSim::Action BootSim::silence() { return {}; }

// A cut beyond the end is moved to the end, and then() drops an empty half. A six-byte reply split
// at 2 goes out as 55 66 and, after the gap, the other four bytes.
BootSim::Action BootSim::split(const Bytes &bytes, std::size_t at, std::chrono::milliseconds gap)
{
    const auto middle = bytes.begin() + long(std::min(at, bytes.size()));
    return Action().then(Bytes(bytes.begin(), middle)).then(Bytes(middle, bytes.end()), gap);
}

// The first byte goes without a gap, so six bytes with a gap of 10 ms are spread over 50 ms.
BootSim::Action BootSim::byteByByte(const Bytes &bytes, std::chrono::milliseconds gap)
{
    Action action;
    for (std::size_t i = 0; i < bytes.size(); ++i)
        action.then(Bytes { bytes[i] }, i ? gap : 0ms);
    return action;
}

BootSim::Action BootSim::repeated(const Bytes &bytes, int times, std::chrono::milliseconds gap)
{
    Action action;
    for (int i = 0; i < times; ++i)
        action.then(bytes, i ? gap : 0ms);
    return action;
}

// The writes wait in m_held until a later message is answered without hold, and then follow that
// answer.
BootSim::Action BootSim::held(Action action)
{
    action.hold = true;
    return action;
}

// The index counts recorded messages from 0, unknown runs included: silentFrom(2) answers messages
// 0 and 1.
BootSim::Hook BootSim::silentFrom(std::size_t index)
{
    return [index](const Message &m) { return m.index < index ? reply(m) : silence(); };
}

// Runs the writes through a Hearing of its own, with no line involved. A gap of kReplyWait or more
// counts as quiet before the write, and so does the end of the list.
std::vector<BootSim::Reply> BootSim::replies(const std::vector<Write> &writes)
{
    Hearing hearing;
    for (const Write &w : writes) {
        if (w.gap >= kReplyWait)
            hearing.quiet();
        hearing.write(w.bytes);
    }
    hearing.quiet();
    std::vector<Reply> out;
    for (const Hearing::Heard &heard : hearing.take())
        out.push_back(heard.reply);
    return out;
}

// Bit by bit, lowest bit first; these are the parameters of CRC-16/MODBUS, which gives 0x4B37 for
// the ASCII digits 1 to 9. Empty input gives 0xFFFF.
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

void BootSim::run()
{
    for (;;) {
        // poll skips a negative descriptor, so after a hang-up only the wake pipe is watched.
        pollfd fds[2] = { { m_wake[0], POLLIN, 0 }, { -1, 0, 0 } };
        int timeout = -1;
        {
            std::lock_guard lock(m_mutex);
            if (m_stop)
                return;
            if (m_unplugRequested && !m_hungUp)
                hangUpLine();
            const auto now = Clock::now();
            if (!m_hungUp && !m_lineDown) {
                fds[1].fd = m_line.fd();
                // POLLOUT is asked for only with a write due; a line with room would otherwise end
                // each poll at once.
                fds[1].events = POLLIN | (writeIsDue(now) ? POLLOUT : 0);
            }
            timeout = pollTimeoutMs(now);
        }
        if (::poll(fds, 2, timeout) < 0 && errno != EINTR)
            return;
        // Emptied before service() looks at the queues: a wake-up that comes later stays in the
        // pipe for the next poll.
        if (fds[0].revents & POLLIN)
            drainWake();
        if (fds[1].revents & POLLIN)
            readIncoming();
        else if (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL))
            m_lineDown = true; // would wake poll at once for ever
        // Runs after timeouts too, which is how gaps, the stream and the quiet time of unknown
        // bytes take effect.
        service();
    }
}

// enqueue() keeps due times in order, so the front one decides.
bool BootSim::writeIsDue(Clock::time_point now) const
{
    return !m_out.empty() && m_out.front().due <= now;
}

// A write already due sets no deadline, because POLLOUT waits for it. Counting it would give a
// timeout of 0 and a busy loop while the program does not read.
int BootSim::pollTimeoutMs(Clock::time_point now) const
{
    std::vector<Clock::time_point> deadlines;
    if (!m_out.empty() && !writeIsDue(now))
        deadlines.push_back(m_out.front().due);
    if (!m_stream.empty())
        deadlines.push_back(m_streamNext);
    if (!m_unknown.empty())
        deadlines.push_back(m_unknown.times.back() + kUnknownQuiet);
    if (deadlines.empty())
        return -1;
    const auto next = *std::min_element(deadlines.begin(), deadlines.end());
    // Rounded up: with 0.4 ms left, a timeout of 0 would spin until the deadline.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    return wait > 0 ? int(wait) : 0;
}

void BootSim::wake()
{
    const std::uint8_t byte = 1;
    // A full pipe already holds a wake-up.
    if (::write(m_wake[1], &byte, 1) < 0 && errno != EAGAIN)
        std::perror("BootSim wake");
}

void BootSim::drainWake()
{
    std::uint8_t sink[64];
    while (::read(m_wake[0], sink, sizeof sink) > 0) { }
}

void BootSim::readIncoming()
{
    std::uint8_t chunk[kReadChunk];
    const ssize_t n = ::read(m_line.fd(), chunk, sizeof chunk);
    // Taken right after the read, as the arrival time of all its bytes; markOf() reasons with it.
    const auto at = Clock::now();
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    // End of file or a real error: the line is no longer polled, while the thread goes on serving
    // wake-ups.
    if (n <= 0) {
        m_lineDown = true;
        return;
    }
    std::vector<std::size_t> added;
    {
        std::lock_guard lock(m_mutex);
        m_read += std::size_t(n);
        m_in.append(chunk, std::size_t(n), at);
        added = parseIncoming();
    }
    // Answered after the lock is released, since answer() takes it again and runs the hook.
    for (std::size_t index : added)
        answer(index);
}

void BootSim::service()
{
    const auto now = Clock::now();
    std::vector<std::size_t> added;
    {
        std::lock_guard lock(m_mutex);
        writeDue(now);
        writeStream(now);
        if (!m_unknown.empty() && now - m_unknown.times.back() >= kUnknownQuiet)
            flushUnknown(added);
    }
    for (std::size_t index : added)
        answer(index);
}

// Called with m_mutex held; returns the indexes of the new messages. Bytes that may begin a
// message stay in m_in, with no time limit.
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
        // The unknown bytes came before this message, so they are recorded first and the list
        // keeps the order of the stream.
        flushUnknown(added);
        added.push_back(record(m_in.take(found.size, found.kind)));
    }
}

void BootSim::flushUnknown(std::vector<std::size_t> &added)
{
    if (!m_unknown.empty())
        added.push_back(record(m_unknown.take(m_unknown.bytes.size(), Kind::Unknown)));
}

// The message is checked before it joins the list, so relabelLastBlock() finds the messages before
// the 34 and not the 34 itself.
std::size_t BootSim::record(Message m)
{
    m.index = m_messages.size();
    check(m);
    m_messages.push_back(std::move(m));
    changed();
    return m_messages.size() - 1;
}

// Called with m_mutex held. The counter lets waitFor() notice a change that came while it was not
// waiting.
void BootSim::changed()
{
    ++m_changes;
    m_changed.notify_all();
}

void BootSim::answer(std::size_t index)
{
    Hook hook;
    Message m;
    {
        // Copied, because the hook may be replaced and the list may grow once the lock is
        // released.
        std::lock_guard lock(m_mutex);
        hook = m_hook;
        m = m_messages[index];
    }
    // Outside the lock: a hook may use the accessors or send().
    const Action action = hook ? hook(m) : reply(m);
    std::vector<Outgoing> items;
    for (const Write &w : action.writes)
        items.push_back({ w.bytes, w.gap, long(index) });
    if (action.hangUp)
        items.push_back({ {}, action.hangUpGap, long(index), true });

    std::lock_guard lock(m_mutex);
    if (action.hold) {
        m_held.insert(m_held.end(), items.begin(), items.end());
        return;
    }
    // This answer's own writes go first, the held ones after them. An action without writes, such
    // as silence(), releases them too.
    enqueue(std::move(items));
    enqueue(std::exchange(m_held, {}));
}

// Due times add up from the last one queued, so a later item cannot overtake. Gaps of 0, 50 and 50
// ms on an empty queue fall due at 0, 50 and 100 ms; an item without a gap added at 20 ms is due
// at 100 ms as well.
void BootSim::enqueue(std::vector<Outgoing> items)
{
    const auto now = Clock::now();
    auto due = m_out.empty() ? now : std::max(now, m_out.back().due);
    for (Outgoing &item : items) {
        due += item.gap;
        item.due = due;
        m_out.push_back(std::move(item));
    }
}

void BootSim::writeDue(Clock::time_point now)
{
    while (!m_hungUp && writeIsDue(now)) {
        Outgoing &item = m_out.front();
        if (item.hangUp) {
            // This empties m_out and item with it, so nothing may touch item afterwards.
            hangUpLine();
            return;
        }
        // Taken before the first byte goes out: what the program had sent by then cannot have been
        // prompted by this write.
        if (item.done == 0)
            item.heardBefore = heardSoFar();
        const ssize_t n
            = ::write(m_line.fd(), item.bytes.data() + item.done, item.bytes.size() - item.done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return; // the program is not reading; poll waits for room
        if (n < 0) {
            addError(std::string("write to the line failed: ") + std::strerror(errno));
            m_out.pop_front();
            continue;
        }
        item.done += std::size_t(n);
        // A partial write stays in front with its progress and goes on at a later turn. It is
        // noted once complete, as one write.
        if (item.done < item.bytes.size())
            return;
        noteWritten(std::move(item.bytes), item.answering, item.heardBefore);
        m_out.pop_front();
    }
}

void BootSim::writeStream(Clock::time_point now)
{
    if (m_hungUp || m_stream.empty() || now < m_streamNext)
        return;
    // Counted from now and not from the missed time, so a late turn does not bring a burst of
    // writes.
    m_streamNext = now + m_streamPeriod;
    const std::size_t heardBefore = heardSoFar();
    const ssize_t n = ::write(m_line.fd(), m_stream.data(), m_stream.size());
    // A chatty chip loses what finds no room: the stream is not queued.
    if (n > 0)
        noteWritten(Bytes(m_stream.begin(), m_stream.begin() + n), -1, heardBefore);
}

// What the program had written by now: read, or waiting to be.
std::size_t BootSim::heardSoFar() const
{
    int waiting = 0;
    if (::ioctl(m_line.fd(), FIONREAD, &waiting) != 0)
        waiting = 0;
    // Bytes read plus bytes waiting give a position in the program's stream, comparable with
    // Message::offset.
    return m_read + std::size_t(std::max(waiting, 0));
}

void BootSim::noteWritten(Bytes bytes, long answering, std::size_t heardBefore)
{
    const auto now = Clock::now();
    // Comes before the new bytes are heard: a long enough silence ends what was pending, and the
    // new bytes must not complete it.
    hearQuietLine(now);
    m_hearing.write(bytes);
    for (const Hearing::Heard &heard : m_hearing.take())
        m_heard.push_back(heard);
    m_writtenSize += bytes.size();
    // The end counts the same bytes as the positions in m_hearing, so marks and replies can be
    // compared.
    m_sent.push_back({ m_writtenSize, now, heardBefore });
    forgetSent(now);
    m_lastWrite = now;
    m_lineHeld = true;
    m_written.push_back({ std::move(bytes), now, answering });
    changed();
}

// Keeps the writes that a message still to come may have arrived close to:
// none arrives before the bytes not yet parsed, nor starts before them.
void BootSim::forgetSent(Clock::time_point now)
{
    const auto arrives = m_in.empty() ? now : m_in.times.front();
    // The front entry goes once the second would pass both tests of markOf() for whatever message
    // comes next; one entry is kept.
    while (m_sent.size() > 1 && m_sent[1].at < arrives - kInFlight
           && m_sent[1].heardBefore <= m_in.offset)
        m_sent.pop_front();
}

// The silence is measured up to the time given, which markOf() sets to a message's arrival.
// m_lineHeld lets each silence count once.
void BootSim::hearQuietLine(Clock::time_point now)
{
    if (!m_lineHeld || now - m_lastWrite < kReplyWait)
        return;
    m_hearing.quiet();
    for (const Hearing::Heard &heard : m_hearing.take())
        m_heard.push_back(heard);
    m_lineHeld = false;
}

// Called with m_mutex held, on the simulator's thread. Pending writes are dropped, and changed()
// releases unplug().
void BootSim::hangUpLine()
{
    m_line.hangUp();
    m_hungUp = true;
    m_out.clear();
    m_held.clear();
    m_stream.clear();
    changed();
}

void BootSim::check(Message &m)
{
    switch (m.kind) {
    case Kind::Unknown:
        addError("unknown bytes " + dump(m.bytes));
        return;
    // Allowed at any point; like unknown bytes, it leaves the order state alone.
    case Kind::FirmwareInfo:
        return;
    case Kind::BootMode:
        startOrder(m);
        break;
    case Kind::Block:
    case Kind::LastBlock:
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

// Where the program noted the received stream as it wrote m. Not before what
// was written well before m arrived: that had reached the program. Not after
// what was written once m's first byte had reached the simulator: m was out.
// In between, either can be: a write shortly before m arrived may have reached
// the program only after it wrote m.
BootSim::Mark BootSim::markOf(const Message &m)
{
    // Only a quiet line that had come by then decided for the program.
    hearQuietLine(m.firstByte);
    std::size_t surelyHeard = 0;
    std::size_t mayHaveHeard = 0;
    // Say writes ending at 6 and 12 went out at 0 and 200 ms, and m, at offset 10, arrived at 250
    // ms. The first lies more than 100 ms back, so 6 was surely heard. If 10 bytes had come in
    // before the second, it may have been heard too: the mark is 6 to 12. If 12 had, m was already
    // out, and the mark is 6 to 6.
    for (const Sent &sent : m_sent) {
        if (sent.at < m.firstByte - kInFlight)
            surelyHeard = sent.end;
        if (sent.heardBefore <= m.offset)
            mayHaveHeard = sent.end;
        else
            break;
    }
    // Marks only grow: the program wrote m after the message before.
    const std::size_t to = std::max(mayHaveHeard, m_mark.to);
    return { std::min(std::max(surelyHeard, m_mark.from), to), to };
}

// This message needs no acknowledgement. It starts the order anew, and replies surely heard before
// it can no longer be answered.
void BootSim::startOrder(const Message &m)
{
    m_before = m.kind;
    m_mark = markOf(m);
    forgetHeard();
}

// The replies m may answer: each of a code that m is allowed after, that may
// lie after the mark of the message before and was heard whole before m went
// out, up to the first that surely lies after that mark. Replies of other
// codes there led to no message: a 33 before a ready, with no block to
// acknowledge. The mark of m lies after the reply it answers, which no later
// message answers again.
std::uint8_t BootSim::checkOrder(const Message &m)
{
    // Kept apart from m_mark, which must still hold the previous message's mark while the loop
    // below runs.
    const Mark mark = markOf(m);
    const std::vector<std::uint8_t> allowed = answers(m.kind, std::exchange(m_before, m.kind));
    // For a block, 32 goes with number 1 and 33 with the other numbers. Other messages have no
    // number, so each allowed code fits.
    const auto fits
        = [&](std::uint8_t code) { return !isBlock(m.kind) || (code == kReady) == (m.block == 1); };
    std::vector<std::uint8_t> heard;
    std::size_t answeredEnd = 0;
    std::uint8_t answered = 0;
    for (const Hearing::Heard &h : m_heard) {
        if (h.end <= m_mark.from)
            continue;
        if (h.end > mark.to)
            break;
        if (std::find(allowed.begin(), allowed.end(), h.reply.code) == allowed.end()) {
            if (std::find(heard.begin(), heard.end(), h.reply.code) == heard.end())
                heard.push_back(h.reply.code);
            continue;
        }
        // The first allowed reply sets the end, even if a later one supplies the code; a later
        // message may still answer what lies behind it.
        if (answeredEnd == 0)
            answeredEnd = h.end;
        // Where either may be the first, the block number tells.
        if (answered == 0 || (!fits(answered) && fits(h.reply.code)))
            answered = h.reply.code;
        if (h.reply.at >= m_mark.to)
            break;
    }
    // Moves past the answered reply, so a second message cannot claim the same acknowledgement.
    m_mark = { std::max(mark.from, answeredEnd), mark.to };
    forgetHeard();
    if (answered != 0)
        return answered;
    const std::string after = heard.empty() ? " with no acknowledgement pending"
                                            : " after acknowledgement " + codeList(heard);
    addError(describe(m) + after + ", allowed only after "
             + (allowed.empty() ? "33 to a block" : codeList(allowed)));
    return 0;
}

void BootSim::forgetHeard()
{
    while (!m_heard.empty() && m_heard.front().end <= m_mark.from)
        m_heard.pop_front();
}

void BootSim::checkBlock(const Message &m, std::uint8_t answered)
{
    const std::string what = describe(m);
    // Only the header was taken for such a block, so there is no data or CRC to look at, and the
    // last block's number and length stay as they were.
    if (m.length < 1 || m.length > kBlockData) {
        addError(what + ": data length " + std::to_string(m.length) + ", expected 1..256");
        return;
    }
    checkCrc(m, what);
    // After a 32 the image starts at block 1; otherwise, also when no acknowledgement was found,
    // the next number is due.
    const int expected = answered == kReady ? 1 : m_lastBlock + 1;
    if (m.block != expected)
        addError(what + ": expected block " + std::to_string(expected));
    else if (m.block > 1 && m_lastLength < kBlockData)
        addError(what + " follows block " + std::to_string(m_lastBlock) + " of "
                 + std::to_string(m_lastLength)
                 + " bytes; only the last block may be shorter than 256");

    // Block 1 begins a new image even where another number was expected.
    if (m.block == 1)
        m_image.clear();
    m_image.insert(m_image.end(), m.bytes.begin() + kBlockHeader, m.bytes.end() - kCrcSize);
    // Takes the number received, not the one expected, so a gap is reported once: for blocks 1, 3,
    // 4 the error comes at 3.
    m_lastBlock = m.block;
    m_lastLength = m.length;
}

// A command is 55 66, the code, 00 01 AA and the CRC, eight bytes in total, which scanFrame() has
// made sure of.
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
    // The CRC covers the message from its 55 up to the CRC itself, which is sent high byte first.
    // For a command that is the first six bytes.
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
    // Steps back over firmware requests and unknown bytes, which may lie between the last block
    // and the 34, and stops at the first other message, whether or not it is a block.
    for (auto it = m_messages.rbegin(); it != m_messages.rend(); ++it) {
        if (it->kind == Kind::FirmwareInfo || it->kind == Kind::Unknown)
            continue;
        if (it->kind == Kind::Block)
            it->kind = Kind::LastBlock;
        return;
    }
}

// Called with m_mutex held. It does not wake waiters by itself; record() does so once the checks
// are done.
void BootSim::addError(std::string text) { m_errors.push_back(std::move(text)); }
