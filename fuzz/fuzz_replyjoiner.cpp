// The reply joiner on a stream of text pieces and replies, cut into reads at
// points taken from the input. The same stream with the same quiet spells,
// each stretch between them in one read, must give the same replies in the
// same order and every other byte with the same kind: only where the text
// lines break may differ.
//
// Input: pieces, then a 0xFF byte, then cuts.
//   piece: a byte p. Below 0x80, a reply with code 32 + p % 5 and its three
//          more bytes from the input; bit 6 makes a ready's status 0. From
//          0x80, text of p % 16 + 1 bytes from the input, each mapped onto a
//          byte that replies are made of, or one near them.
//   cut:   a byte c: the next read is c % 32 + 1 bytes; with bit 7 set, the
//          line was quiet for the joiner's wait before it. What the cuts
//          leave is the last read.

#include "frames.h"
#include "replyjoiner.h"

#include <QByteArray>
#include <QStringList>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr std::uint8_t kEndOfPieces = 0xFF;
constexpr std::uint8_t kTextPiece = 0x80;
constexpr std::uint8_t kReadyStatusZero = 0x40;
constexpr int kReplyCodes = 5;
constexpr int kReplyRest = 3;
constexpr int kMaxText = 16;
constexpr int kMaxRead = 32;
constexpr std::uint8_t kQuietBefore = 0x80;
constexpr char kTextBytes[kMaxText] = { 0x55, 0x66, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37,
                                        0x31, 0x00, 0x01, 'O',  'K',  '\r', '\n', char(0xAA) };

struct Read
{
    QByteArray bytes;
    bool quietBefore = false;
};

void require(bool holds, const char *what)
{
    if (holds)
        return;
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
}

QByteArray buildStream(const std::uint8_t *&data, const std::uint8_t *end)
{
    QByteArray stream;
    while (data < end && *data != kEndOfPieces) {
        const std::uint8_t piece = *data++;
        if (piece & kTextPiece) {
            for (int n = piece % kMaxText + 1; n > 0 && data < end; --n)
                stream += kTextBytes[*data++ % kMaxText];
            continue;
        }
        const int code = kCodeReady + piece % kReplyCodes;
        QByteArray reply = QByteArray::fromHex("5566") + char(code + 18);
        for (int n = kReplyRest; n > 0 && data < end; --n)
            reply += char(*data++);
        if (code == kCodeReady && (piece & kReadyStatusZero) && reply.size() == kReplySize)
            reply[kReplySize - 1] = 0;
        stream += reply;
    }
    if (data < end)
        ++data;
    return stream;
}

std::vector<Read> cutStream(const QByteArray &stream, const std::uint8_t *data,
                            const std::uint8_t *end)
{
    std::vector<Read> reads;
    qsizetype at = 0;
    for (; data < end && at < stream.size(); ++data) {
        const qsizetype count = std::min<qsizetype>(*data % kMaxRead + 1, stream.size() - at);
        reads.push_back({ stream.mid(at, count), (*data & kQuietBefore) != 0 });
        at += count;
    }
    if (at < stream.size())
        reads.push_back({ stream.mid(at), false });
    return reads;
}

// The same reads joined into one wherever the line was not quiet between them.
std::vector<Read> joinedBetweenQuiets(const std::vector<Read> &reads)
{
    std::vector<Read> joined;
    for (const Read &read : reads) {
        if (joined.empty() || read.quietBefore)
            joined.push_back(read);
        else
            joined.back().bytes += read.bytes;
    }
    return joined;
}

int codeOf(const QByteArray &bytes)
{
    return checkCommand(const_cast<char *>(bytes.constData()), int(bytes.size()));
}

void note(const ReplyJoiner::Pieces &pieces, QStringList &heard)
{
    for (const ReplyJoiner::Piece &piece : pieces) {
        const bool reply = piece.kind == ReplyJoiner::Piece::Reply;
        if (piece.kind != ReplyJoiner::Piece::Tail)
            require((codeOf(piece.bytes) != kCodeNotAResponse) == reply,
                    "a piece of the wrong kind");
        if (reply) {
            heard << "reply " + QString::fromLatin1(piece.bytes.toHex());
            continue;
        }
        const char *kind = piece.kind == ReplyJoiner::Piece::Text ? "t" : "a";
        for (char byte : piece.bytes)
            heard << kind + QString::number(std::uint8_t(byte));
    }
}

QStringList hear(const std::vector<Read> &reads)
{
    ReplyJoiner joiner;
    QStringList heard;
    QByteArray fed;
    QByteArray given;
    const auto take = [&](const ReplyJoiner::Pieces &pieces) {
        note(pieces, heard);
        for (const ReplyJoiner::Piece &piece : pieces)
            given += piece.bytes;
    };
    for (const Read &read : reads) {
        if (read.quietBefore)
            take(joiner.expire());
        fed += read.bytes;
        take(joiner.feed(read.bytes.constData(), int(read.bytes.size())));
    }
    take(joiner.expire());
    require(given == fed, "the joiner kept, lost or reordered bytes");
    require(!joiner.waiting(), "the joiner still waits once the line is quiet");
    return heard;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::uint8_t *end = data + size;
    const QByteArray stream = buildStream(data, end);
    const std::vector<Read> reads = cutStream(stream, data, end);
    require(hear(reads) == hear(joinedBetweenQuiets(reads)),
            "the reads' cuts changed the replies heard or the kind of a byte");
    return 0;
}
