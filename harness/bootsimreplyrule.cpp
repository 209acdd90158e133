// The reply rule as the simulator states it on its own, apart from the
// program's: what in its writes the program takes for a reply.
#include "bootsiminternal.h"

#include <algorithm>
#include <utility>

using namespace bootsim;

namespace {

constexpr std::size_t kStatusOffset = 5;
constexpr std::size_t kReplySize = 6;
constexpr std::size_t kCodeReplyOwn = 3; // 55 66 and the code

bool isText(std::uint8_t byte)
{
    return (byte >= 0x20 && byte <= 0x7E) || byte == '\t' || byte == '\r' || byte == '\n';
}

bool isLineBreak(std::uint8_t byte) { return byte == '\r' || byte == '\n'; }

enum class Verdict { Undecided, NoReply, Reply };

struct Decision
{
    Verdict verdict = Verdict::NoReply;
    std::size_t own = 0; // bytes the reply holds that no other may start in
    std::size_t decidedBy = 0; // bytes up to the one that decided it
};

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
        if (count < kReplySize)
            return undecidedUnless(quiet);
        if (b[kStatusOffset] != kStatusReady)
            return {};
        return { Verdict::Reply, kReplySize, kReplySize };
    }
    if (code < kBlock || code > kFactoryReset)
        return {};
    const std::size_t seen = std::min(count, kReplySize);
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
    if (lineEnds)
        return {};
    return { Verdict::Reply, kCodeReplyOwn, seen };
}

} // namespace

void BootSim::Hearing::write(const Bytes &bytes)
{
    m_undecided.insert(m_undecided.end(), bytes.begin(), bytes.end());
    scan(false);
}

void BootSim::Hearing::quiet() { scan(true); }

// Each byte is looked at as the start of a reply until something decides, so
// where the writes cut the stream changes nothing.
void BootSim::Hearing::scan(bool quiet)
{
    std::size_t at = 0;
    while (at < m_undecided.size()) {
        const Decision d = decide(m_undecided.data() + at, m_undecided.size() - at, quiet);
        if (d.verdict == Verdict::Undecided)
            break;
        if (d.verdict == Verdict::NoReply) {
            ++at;
            continue;
        }
        const std::size_t streamAt = m_undecidedAt + at;
        m_found.push_back({ { streamAt, m_undecided[at + 2] }, streamAt + d.decidedBy });
        at += d.own;
    }
    m_undecided.erase(m_undecided.begin(), m_undecided.begin() + long(at));
    m_undecidedAt += at;
}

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
