#include "receivelexer.h"

#include "frames.h"

#include <utility>

namespace {

ReplyDecision replyFrom(const QByteArray &bytes, int at, bool lineQuiet)
{
    return replyAt(bytes.constData() + at, int(bytes.size()) - at, lineQuiet);
}

} // namespace

ReceiveLexer::Pieces ReceiveLexer::feed(const char *data, int count)
{
    Pieces pieces;
    if (count <= 0)
        return pieces;
    // Only held bytes need joining; otherwise the scan reads the chunk where
    // it lies, and every piece copies out what it keeps.
    m_scanFrom = m_fed - std::uint64_t(m_held.size());
    m_fed += std::uint64_t(count);
    if (m_held.isEmpty()) {
        scan(QByteArray::fromRawData(data, count), 0, false, pieces);
        return pieces;
    }
    const QByteArray held = std::exchange(m_held, QByteArray());
    scan(held + QByteArray::fromRawData(data, count), int(held.size()), false, pieces);
    return pieces;
}

ReceiveLexer::Pieces ReceiveLexer::expire()
{
    Pieces pieces;
    // Held bytes are read afresh, not as the tail of the reply before.
    m_tailLeft = 0;
    m_scanFrom = m_fed - std::uint64_t(m_held.size());
    const QByteArray held = std::exchange(m_held, QByteArray());
    scan(held, int(held.size()), true, pieces);
    return pieces;
}

ReceiveLexer::State ReceiveLexer::state() const
{
    if (m_held.isEmpty())
        return m_tailLeft > 0 ? State::Tail : State::Scanning;
    return m_tailLeft > 0 ? State::HoldingInTail : State::Holding;
}

void ReceiveLexer::clear()
{
    m_line.clear();
    m_held.clear();
    m_tailLeft = 0;
    m_fed = 0;
}

// The first carried bytes are the ones held from the read before.
void ReceiveLexer::scan(const QByteArray &bytes, int carried, bool lineQuiet, Pieces &pieces)
{
    const int size = int(bytes.size());
    int at = 0;
    int lineFrom = 0;
    while (at < size) {
        if (m_tailLeft > 0) {
            at = lineFrom = takeTail(bytes, at, lineQuiet, pieces);
            if (!m_held.isEmpty())
                return;
            continue;
        }
        // The held read began no reply after all: it is a line of its own.
        if (at == carried) {
            endLine(bytes, lineFrom, at, pieces);
            lineFrom = at;
        }
        const ReplyDecision decision = replyFrom(bytes, at, lineQuiet);
        if (decision.isUndecided()) {
            if (m_line.isEmpty())
                m_lineAt = offsetOf(lineFrom);
            m_line.append(bytes.constData() + lineFrom, at - lineFrom);
            m_held = bytes.sliced(at);
            return;
        }
        if (!decision.isReply()) {
            ++at;
            continue;
        }
        endLine(bytes, lineFrom, at, pieces);
        const int decided = replyDecidedBy(decision.code);
        pieces.push_back({ Piece::Reply, decision.code, bytes.sliced(at, decided), offsetOf(at) });
        at = lineFrom = at + decided;
        // Once the line is quiet no tail is owed: what follows shows.
        m_tailLeft = lineQuiet ? 0 : kReplySize - decided;
    }
    endLine(bytes, lineFrom, size, pieces);
}

// Whatever their values: a block's acknowledgement may carry the block number
// there. Returns where the tail stops.
int ReceiveLexer::takeTail(const QByteArray &bytes, int at, bool lineQuiet, Pieces &pieces)
{
    const int from = at;
    ReplyDecision decision = ReplyDecision::noReply();
    while (at < bytes.size() && m_tailLeft > 0) {
        decision = replyFrom(bytes, at, lineQuiet);
        if (decision.verdict != ReplyDecision::NoReply)
            break;
        ++at;
        --m_tailLeft;
    }
    if (at > from)
        pieces.push_back(
            { Piece::Tail, kCodeNotAResponse, bytes.sliced(from, at - from), offsetOf(from) });
    if (decision.isUndecided())
        m_held = bytes.sliced(at);
    else if (decision.isReply())
        m_tailLeft = 0;
    return at;
}

// The text of bytes from..to, after the held read's, as one line; nothing
// when there is none.
void ReceiveLexer::endLine(const QByteArray &bytes, int from, int to, Pieces &pieces)
{
    if (m_line.isEmpty())
        m_lineAt = offsetOf(from);
    m_line.append(bytes.constData() + from, to - from);
    if (!m_line.isEmpty())
        pieces.push_back(
            { Piece::Text, kCodeNotAResponse, std::exchange(m_line, QByteArray()), m_lineAt });
}
