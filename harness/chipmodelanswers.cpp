// How the chip model answers a message of the program's: the right reply, and
// what its choices make of it.
#include "chipmodelinternal.h"

#include <algorithm>
#include <string>

using namespace std::chrono_literals;
using namespace chipmodel;

namespace {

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

Bytes ChipModel::reply(std::uint8_t code, std::uint8_t high, std::uint8_t low)
{
    return { kStart0, kStart1, code, high, low, 0x00 };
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
