#include "replyjoiner.h"

#include "framelayout.h"

#include <utility>

namespace {

constexpr int kReplySize = 6;
constexpr int kCodeOffset = kFrameStartSize;
constexpr unsigned char kReadyByte = 0x32;

int codeOf(const char *data, int count) { return checkCommand(const_cast<char *>(data), count); }

int codeOf(const QByteArray &bytes) { return codeOf(bytes.constData(), int(bytes.size())); }

// A ready, or the frame start before any code, that more bytes could still
// make a reply of. Codes 33 to 36 are decided by their third byte.
bool isReplyBeginning(const QByteArray &bytes)
{
    if (bytes.isEmpty() || bytes.size() >= kReplySize)
        return false;
    const auto *b = reinterpret_cast<const unsigned char *>(bytes.constData());
    for (int i = 0; i < kFrameStartSize && i < bytes.size(); ++i) {
        if (b[i] != kFrameStart[i])
            return false;
    }
    return bytes.size() <= kCodeOffset || b[kCodeOffset] == kReadyByte;
}

// A whole reply, or the beginning of one, is never taken for the tail of the
// reply before: it is heard as it would be on its own.
bool startsReply(const char *data, int count)
{
    return codeOf(data, count) != kCodeNotAResponse
        || isReplyBeginning(QByteArray::fromRawData(data, count));
}

} // namespace

ReplyJoiner::Pieces ReplyJoiner::feed(const char *data, int count)
{
    Pieces pieces;
    takeTail(data, count, pieces);
    if (count <= 0)
        return pieces;
    const QByteArray chunk(data, count);
    if (!m_held.isEmpty()) {
        const QByteArray held = std::exchange(m_held, QByteArray());
        const QByteArray joined = held + chunk;
        if (codeOf(joined) != kCodeNotAResponse || isReplyBeginning(joined)) {
            handleAlone(joined, pieces);
            return pieces;
        }
        // Neither a reply nor more of one: the held bytes were text.
        pieces.push_back({ Piece::Text, held });
    }
    handleAlone(chunk, pieces);
    return pieces;
}

ReplyJoiner::Pieces ReplyJoiner::expire()
{
    Pieces pieces;
    if (!m_held.isEmpty())
        pieces.push_back({ Piece::Text, m_held });
    clear();
    return pieces;
}

void ReplyJoiner::clear()
{
    m_held.clear();
    m_tailAt = 0;
}

// Takes the bytes at the front that complete the six of the reply before.
// Like the bytes after the code of a whole reply, their values do not matter:
// a block's acknowledgement may carry the block number there.
void ReplyJoiner::takeTail(const char *&data, int &count, Pieces &pieces)
{
    if (m_tailAt == 0)
        return;
    int taken = 0;
    while (taken < count && m_tailAt < kReplySize && !startsReply(data + taken, count - taken)) {
        ++taken;
        ++m_tailAt;
    }
    if (taken > 0)
        pieces.push_back({ Piece::Tail, QByteArray(data, taken) });
    if (taken < count || m_tailAt == kReplySize)
        m_tailAt = 0;
    data += taken;
    count -= taken;
}

void ReplyJoiner::handleAlone(const QByteArray &chunk, Pieces &pieces)
{
    if (codeOf(chunk) != kCodeNotAResponse)
        replyFrom(chunk, pieces);
    else if (isReplyBeginning(chunk))
        m_held = chunk;
    else
        pieces.push_back({ Piece::Text, chunk });
}

void ReplyJoiner::replyFrom(const QByteArray &chunk, Pieces &pieces)
{
    pieces.push_back({ Piece::Reply, chunk });
    m_tailAt = chunk.size() < kReplySize ? int(chunk.size()) : 0;
}
