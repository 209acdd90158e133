// The order check: which reply each message of the program's answers, and
// whether it was allowed to answer it.
#include "bootsiminternal.h"

#include <algorithm>
#include <utility>

using namespace std::chrono_literals;
using namespace bootsim;

namespace {

// How long before a message arrived a write may still have reached the
// program only after it wrote the message: the time both take through the
// line, and a simulator that is late to read.
constexpr auto kInFlight = 100ms;

// The acknowledgements a message may answer, after the message before it. A
// 33 acknowledges a block and leads to nothing after any other message.
std::vector<std::uint8_t> answers(Kind kind, Kind before)
{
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
        return {};
    case Kind::Cmd35:
        return { kEndImage, kFactoryReset };
    case Kind::Cmd36:
        return { kReady };
    default:
        return {};
    }
}

} // namespace

// Keeps the writes that a message still to come may have arrived close to:
// none arrives before the bytes not yet parsed, nor starts before them.
void BootSim::forgetSent(Clock::time_point now)
{
    const auto arrives = m_in.empty() ? now : m_in.times.front();
    while (m_sent.size() > 1 && m_sent[1].at < arrives - kInFlight
           && m_sent[1].heardBefore <= m_in.offset)
        m_sent.pop_front();
}

void BootSim::hearQuietLine(Clock::time_point now)
{
    if (!m_lineHeld || now - m_lastWrite < kReplyWait)
        return;
    m_hearing.quiet();
    for (const Hearing::Heard &heard : m_hearing.take())
        m_heard.push_back(heard);
    m_lineHeld = false;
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
    const Mark mark = markOf(m);
    const std::vector<std::uint8_t> allowed = answers(m.kind, std::exchange(m_before, m.kind));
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
        if (answeredEnd == 0)
            answeredEnd = h.end;
        // Where either may be the first, the block number tells.
        if (answered == 0 || (!fits(answered) && fits(h.reply.code)))
            answered = h.reply.code;
        if (h.reply.at >= m_mark.to)
            break;
    }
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
