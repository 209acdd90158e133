#include "chipmodel.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

using Bytes = ChipModel::Bytes;
using Kind = ChipModel::Kind;

constexpr std::uint8_t kRequest = 0x10;
constexpr std::uint8_t kFirmwareInfo = 0x05;
constexpr std::uint8_t kBootMode = 0x66;
constexpr std::uint8_t kStart0 = 0x55;
constexpr std::uint8_t kStart1 = 0x66;
constexpr std::uint8_t kReady = 0x32;
constexpr std::uint8_t kBlock = 0x33;
constexpr std::uint8_t kLeave = 0x35;
constexpr std::size_t kCommandSize = 8;
constexpr std::size_t kBlockHeader = 7;
constexpr std::size_t kCrc = 2;
constexpr std::size_t kMaxData = 256;
constexpr std::size_t kReadChunk = 4096;

// Well short of the program's 150 ms wait for the rest of a cut reply.
constexpr unsigned kMaxCutGapMs = 8;
// Inside the program's pause after a ready (100 ms once the test shortens
// it), early enough that the oracle can tell the plant came before block 1.
constexpr unsigned kMaxPlantAfterReadyMs = 40;
constexpr unsigned kMaxPlantMs = 25;
constexpr unsigned kMaxLateMs = 60;

// Lines the chip prints. Where one spells a reply's start and code, three
// bytes of text follow it, or only a line break: text however the reads cut
// it and whatever follows.
const std::vector<Bytes> &snippets()
{
    static const std::vector<Bytes> lines = [] {
        std::vector<Bytes> all;
        for (const char *s :
             { "pin Uf3 low\r\n", "fw id KZ73c-Uf4\r\n", "mode Uf6\n",
               "T214 head 214.5 C, fan 2300\r\n", "Uf5Uf5 ok\r\n", "boot\tUf3\tx\r\n" })
            all.emplace_back(s, s + std::char_traits<char>::length(s));
        // A reply spelled in text, and a ready whose status is not zero.
        all.push_back({ 0x55, 0x66, 0x33, 0x20, 0x41, 0x41, '\r', '\n' });
        all.push_back({ 0x55, 0x66, 0x32, 0x00, 0x01, 0x01, '\r', '\n' });
        return all;
    }();
    return lines;
}

Bytes joined(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

std::string hex(const Bytes &bytes, std::size_t limit = 12)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
        out += i ? " " : "";
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
    }
    return out + (bytes.size() > limit ? " ..." : "");
}

} // namespace

unsigned ByteChoices::below(unsigned bound)
{
    if (m_at >= m_size)
        return 0;
    unsigned value = m_data[m_at++];
    if (bound > 256 && m_at < m_size)
        value = value << 8 | m_data[m_at++];
    return value % bound;
}

ChipModel::ChipModel(PtyPair &line, Choices &choices) : m_line(line), m_choices(choices)
{
    if (::pipe2(m_wake, O_NONBLOCK | O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    ::fcntl(m_line.fd(), F_SETFL, ::fcntl(m_line.fd(), F_GETFL) | O_NONBLOCK);
    m_lastActivity = Clock::now();
    m_thread = std::thread([this] { run(); });
}

ChipModel::~ChipModel()
{
    stop();
    ::close(m_wake[0]);
    ::close(m_wake[1]);
}

void ChipModel::stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = ::write(m_wake[1], &byte, 1);
    if (m_thread.joinable())
        m_thread.join();
    std::lock_guard lock(m_mutex);
    // A frame cut short is as much a fault of the program's as garbage.
    if (!m_in.empty()) {
        Message m;
        m.bytes = m_in;
        m.firstRead = m_inTimes.front();
        m.lastRead = m_inTimes.back();
        m_record.messages.push_back(m);
        m_in.clear();
        m_inTimes.clear();
    }
}

ChipModel::Record ChipModel::record() const
{
    std::lock_guard lock(m_mutex);
    return m_record;
}

std::size_t ChipModel::messageCount() const
{
    std::lock_guard lock(m_mutex);
    return m_record.messages.size();
}

std::size_t ChipModel::writeCount() const
{
    std::lock_guard lock(m_mutex);
    return m_record.writes.size();
}

ChipModel::Clock::time_point ChipModel::lastActivity() const
{
    std::lock_guard lock(m_mutex);
    return m_lastActivity;
}

void ChipModel::answerLastAgain()
{
    std::lock_guard lock(m_mutex);
    if (m_record.messages.empty())
        return;
    const Bytes right = rightReply(m_record.messages.back());
    if (!right.empty())
        enqueue({ { right } }, "late: the right reply to the last message");
}

void ChipModel::send(const Bytes &bytes, const std::string &why)
{
    std::lock_guard lock(m_mutex);
    enqueue({ { bytes } }, why);
}

Bytes ChipModel::reply(std::uint8_t code, std::uint8_t high, std::uint8_t low)
{
    return { kStart0, kStart1, code, high, low, 0x00 };
}

std::uint16_t ChipModel::crc16(const std::uint8_t *data, std::size_t size)
{
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

const char *ChipModel::kindName(Kind kind)
{
    switch (kind) {
    case Kind::FirmwareInfo:
        return "firmware info";
    case Kind::BootMode:
        return "boot mode";
    case Kind::Block:
        return "block";
    case Kind::Cmd34:
        return "command 34";
    case Kind::Cmd35:
        return "command 35";
    case Kind::Cmd36:
        return "command 36";
    case Kind::Unknown:
        return "unknown bytes";
    }
    return "";
}

void ChipModel::run()
{
    for (;;) {
        int timeoutMs = -1;
        {
            std::lock_guard lock(m_mutex);
            if (m_stop)
                return;
            if (!m_due.empty()) {
                const auto at = std::max(m_due.front().at, m_muteUntil);
                const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                    at - Clock::now() + 999us);
                timeoutMs = int(std::max<long>(0, long(wait.count())));
            }
        }
        pollfd fds[2] = { { m_line.fd(), POLLIN, 0 }, { m_wake[0], POLLIN, 0 } };
        if (::poll(fds, 2, timeoutMs) < 0 && errno != EINTR)
            return;
        if (fds[1].revents & POLLIN) {
            char drain[64];
            while (::read(m_wake[0], drain, sizeof drain) > 0) { }
        }
        readAvailable();
        writeDue();
    }
}

void ChipModel::readAvailable()
{
    std::uint8_t chunk[kReadChunk];
    for (;;) {
        const ssize_t n = ::read(m_line.fd(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        const Clock::time_point at = Clock::now();
        std::lock_guard lock(m_mutex);
        m_in.insert(m_in.end(), chunk, chunk + n);
        m_inTimes.insert(m_inTimes.end(), std::size_t(n), at);
        m_lastActivity = at;
        parse();
    }
}

// Splits what the program wrote into its messages; a byte that begins none
// is kept as unknown, joined with the unknown bytes right before it.
void ChipModel::parse()
{
    for (;;) {
        if (m_in.empty())
            return;
        std::size_t size = 0;
        Kind kind = Kind::Unknown;
        const auto need = [&](std::size_t n) { return m_in.size() < n; };
        if (m_in[0] == kRequest) {
            if (need(2))
                return;
            size = m_in[1] == kFirmwareInfo || m_in[1] == kBootMode ? 2 : 1;
            kind = m_in[1] == kFirmwareInfo ? Kind::FirmwareInfo
                : m_in[1] == kBootMode      ? Kind::BootMode
                                            : Kind::Unknown;
        } else if (m_in[0] == kStart0) {
            if (need(3))
                return;
            size = 1;
            if (m_in[1] == kStart1 && m_in[2] == kBlock) {
                if (need(kBlockHeader))
                    return;
                const std::size_t length = std::size_t(m_in[5] << 8 | m_in[6]);
                if (length >= 1 && length <= kMaxData) {
                    if (need(kBlockHeader + length + kCrc))
                        return;
                    size = kBlockHeader + length + kCrc;
                    kind = Kind::Block;
                }
            } else if (m_in[1] == kStart1 && m_in[2] >= 0x34 && m_in[2] <= 0x36) {
                if (need(kCommandSize))
                    return;
                size = kCommandSize;
                kind = m_in[2] == 0x34 ? Kind::Cmd34 : m_in[2] == 0x35 ? Kind::Cmd35 : Kind::Cmd36;
            }
        } else {
            size = 1;
        }
        Message m;
        m.kind = kind;
        m.bytes.assign(m_in.begin(), m_in.begin() + long(size));
        m.firstRead = m_inTimes.front();
        m.lastRead = m_inTimes[size - 1];
        if (kind == Kind::Block)
            m.block = m.bytes[3] << 8 | m.bytes[4];
        m_in.erase(m_in.begin(), m_in.begin() + long(size));
        m_inTimes.erase(m_inTimes.begin(), m_inTimes.begin() + long(size));
        std::vector<Message> &all = m_record.messages;
        if (kind == Kind::Unknown && !all.empty() && all.back().kind == Kind::Unknown) {
            all.back().bytes.insert(all.back().bytes.end(), m.bytes.begin(), m.bytes.end());
            all.back().lastRead = m.lastRead;
            continue;
        }
        all.push_back(m);
        plan(all.back());
    }
}

Bytes ChipModel::rightReply(const Message &m)
{
    switch (m.kind) {
    case Kind::BootMode:
        return reply(kReady);
    case Kind::Block:
        return reply(kBlock, std::uint8_t(m.block >> 8), std::uint8_t(m.block));
    case Kind::Cmd34:
        return reply(0x34);
    case Kind::Cmd35:
        return reply(kLeave);
    case Kind::Cmd36:
        return reply(0x36);
    default:
        return {};
    }
}

// Any reply, with field bytes that are sometimes text: a reply still, by its
// status.
Bytes ChipModel::someReply()
{
    const auto code = std::uint8_t(kReady + m_choices.below(5));
    switch (m_choices.below(3)) {
    case 1:
        return reply(code, 0x20, 0x41);
    case 2:
        return reply(code, std::uint8_t(m_choices.below(256)), std::uint8_t(m_choices.below(256)));
    default:
        return reply(code);
    }
}

Bytes ChipModel::text() { return snippets()[m_choices.below(unsigned(snippets().size()))]; }

// Each write cut in pieces now and then, or byte by byte; the gaps stay well
// short of the time after which the program decides a cut reply.
std::vector<ChipModel::Planned> ChipModel::cut(const std::vector<Planned> &writes)
{
    std::vector<Planned> out;
    for (const Planned &w : writes) {
        const std::size_t size = w.bytes.size();
        if (size > 1 && m_choices.chance(5)) {
            for (std::size_t i = 0; i < size; ++i)
                out.push_back(
                    { Bytes { w.bytes[i] }, i ? 1ms : w.gap, w.muteAfter && i + 1 == size });
            continue;
        }
        if (size < 2 || !m_choices.chance(30)) {
            out.push_back(w);
            continue;
        }
        std::vector<std::size_t> cuts { 0, size };
        for (unsigned n = 1 + m_choices.below(3); n > 0; --n)
            cuts.push_back(1 + m_choices.below(unsigned(size - 1)));
        std::sort(cuts.begin(), cuts.end());
        cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
        for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
            const auto gap
                = i ? std::chrono::milliseconds(m_choices.below(kMaxCutGapMs + 1)) : w.gap;
            out.push_back(
                { Bytes(w.bytes.begin() + long(cuts[i]), w.bytes.begin() + long(cuts[i + 1])), gap,
                  w.muteAfter && i + 2 == cuts.size() });
        }
    }
    return out;
}

void ChipModel::plan(const Message &m)
{
    if (m.kind == Kind::FirmwareInfo) {
        if (m_choices.chance(50))
            enqueue(cut({ { text() } }), "firmware info: a line of text");
        return;
    }
    Bytes right = rightReply(m);
    if (right.empty())
        return;
    // Printable field bytes: the status still makes it a reply.
    if (m.kind != Kind::BootMode && m_choices.chance(15)) {
        right[3] = 0x20;
        right[4] = 0x41;
    }
    enum Answer {
        Right,
        Late,
        TextAround,
        Repeated,
        StaleBehind,
        Planted,
        Instead,
        LeaveEarly,
        Silent,
        CutShort,
        TextInstead
    };
    static const std::pair<Answer, unsigned> weights[] = {
        { Right, 40 },      { Late, 6 },     { TextAround, 10 }, { Repeated, 8 },
        { StaleBehind, 8 }, { Planted, 10 }, { Instead, 8 },     { LeaveEarly, 4 },
        { Silent, 4 },      { CutShort, 3 }, { TextInstead, 3 },
    };
    unsigned total = 0;
    for (const auto &w : weights)
        total += w.second;
    unsigned pick = m_choices.below(total);
    Answer answer = Right;
    for (const auto &w : weights) {
        if (pick < w.second) {
            answer = w.first;
            break;
        }
        pick -= w.second;
    }

    std::vector<Planned> writes;
    std::string why;
    switch (answer) {
    case Right:
        writes = { { right } };
        why = "right reply";
        break;
    case Late:
        writes = { { right, std::chrono::milliseconds(1 + m_choices.below(kMaxLateMs)) } };
        why = "right reply, late";
        break;
    case TextAround: {
        const Bytes before = m_choices.chance(70) ? text() : Bytes();
        const Bytes after = m_choices.chance(50) ? text() : Bytes();
        writes = { { joined({ before, right, after }) } };
        why = "right reply with text around it";
        break;
    }
    case Repeated:
        writes = { { m_choices.chance(50) ? joined({ right, right, right })
                                          : joined({ right, right }) } };
        why = "right reply repeated in one write";
        break;
    case StaleBehind: {
        const Bytes stale = someReply();
        writes = { { joined({ right, stale }) } };
        why = "right reply with " + hex(stale) + " behind it in one write";
        break;
    }
    case Planted: {
        const unsigned most = m.kind == Kind::BootMode ? kMaxPlantAfterReadyMs : kMaxPlantMs;
        const Bytes stale = m_choices.chance(30) ? joined({ text(), someReply() }) : someReply();
        const auto gap = std::chrono::milliseconds(m_choices.below(most + 1));
        writes = { { right }, { stale, gap } };
        why = "right reply, then " + hex(stale) + " " + std::to_string(gap.count()) + " ms later";
        break;
    }
    case Instead: {
        const Bytes other = someReply();
        writes = { { other } };
        why = "instead " + hex(other);
        break;
    }
    case LeaveEarly:
        writes = { { reply(kLeave) } };
        why = "leaves boot mode instead";
        break;
    case Silent:
        why = "silence";
        break;
    case CutShort: {
        const std::size_t keep = 3 + m_choices.below(3);
        writes = { { Bytes(right.begin(), right.begin() + long(keep)), {}, true } };
        why = "right reply cut to " + std::to_string(keep) + " bytes, then quiet";
        break;
    }
    case TextInstead:
        writes = { { joined({ text(), text() }) } };
        why = "text instead";
        break;
    }
    enqueue(cut(writes),
            std::string(kindName(m.kind))
                + (m.kind == Kind::Block ? " " + std::to_string(m.block) : "") + ": " + why);
}

// Written in order after anything still planned.
void ChipModel::enqueue(std::vector<Planned> writes, const std::string &why)
{
    m_record.plans.push_back(why);
    Clock::time_point at = Clock::now();
    if (!m_due.empty())
        at = std::max(at, m_due.back().at);
    for (Planned &w : writes) {
        at += w.gap;
        m_due.push_back({ std::move(w.bytes), at, w.muteAfter });
    }
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = ::write(m_wake[1], &byte, 1);
}

void ChipModel::writeDue()
{
    for (;;) {
        Due item;
        {
            std::lock_guard lock(m_mutex);
            const Clock::time_point now = Clock::now();
            if (m_stop || m_due.empty() || m_due.front().at > now || m_muteUntil > now)
                return;
            item = std::move(m_due.front());
            m_due.pop_front();
        }
        // What the program wrote before this write is read first, so that
        // its times say what the chip had heard when it wrote.
        readAvailable();
        std::size_t done = 0;
        const Clock::time_point start = Clock::now();
        while (done < item.bytes.size()) {
            const ssize_t n
                = ::write(m_line.fd(), item.bytes.data() + done, item.bytes.size() - done);
            if (n > 0) {
                done += std::size_t(n);
                continue;
            }
            if (n < 0 && errno != EINTR && errno != EAGAIN)
                break;
            std::this_thread::sleep_for(1ms);
        }
        const Clock::time_point end = Clock::now();
        std::lock_guard lock(m_mutex);
        m_record.writes.push_back({ item.bytes, start, end });
        m_lastActivity = end;
        if (item.muteAfter)
            m_muteUntil = end + kMuteAfterShortReply;
    }
}
