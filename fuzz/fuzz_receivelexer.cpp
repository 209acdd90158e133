// The receive lexer on a stream of text pieces and replies, cut into reads at
// points taken from the input. The same stream with the same quiet spells,
// each stretch between them in one read, must give the same replies in the
// same order and every other byte with the same kind: only where the text
// lines break may differ. Both must be what the rule below says of the
// stream. The rule is stated here again, byte by byte, on purpose: an oracle
// that called replyAt() would agree with any fault of it.
//
// Input: pieces, then a 0xFF byte, then cuts.
//   piece: a byte p. Below 0x80, a reply with code 32 + p % 5 and its three
//          more bytes from the input; bit 6 makes a ready's status 0. From
//          0x80, text of p % 16 + 1 bytes from the input, each mapped onto a
//          byte that replies are made of, printable text, or a byte just
//          outside it.
//   cut:   a byte c: the next read is c % 32 + 1 bytes; with bit 7 set, the
//          line was quiet for the lexer's wait before it. What the cuts
//          leave is the last read.

#include "frames.h"
#include "receivelexer.h"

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
constexpr char kTextBytes[]
    = { 0x55, 0x66, 0x32, 0x33, 0x34,       0x35, 0x36, 0x37, 0x31, 0x00,      0x01,
        'O',  'K',  '\r', '\n', char(0xAA), ' ',  '\t', 'b',  'u',  's',       'y',
        '~',  0x7F, 0x1F, 0x20, 0x0B,       'U',  'f',  '-',  'z',  char(0xC3) };
constexpr int kTextByteKinds = sizeof kTextBytes;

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
                stream += kTextBytes[*data++ % kTextByteKinds];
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

// A reply piece spells its code; text may spell one too.
void note(const ReceiveLexer::Pieces &pieces, QStringList &heard)
{
    for (const ReceiveLexer::Piece &piece : pieces) {
        const bool reply = piece.kind == ReceiveLexer::Piece::Reply;
        require(reply ? piece.code != kCodeNotAResponse && piece.code == codeOf(piece.bytes)
                      : piece.code == kCodeNotAResponse,
                "a piece with the wrong code");
        if (reply) {
            heard << "reply " + QString::fromLatin1(piece.bytes.toHex());
            continue;
        }
        const char *kind = piece.kind == ReceiveLexer::Piece::Text ? "t" : "a";
        for (char byte : piece.bytes)
            heard << kind + QString::number(std::uint8_t(byte));
    }
}

QStringList hear(const std::vector<Read> &reads)
{
    ReceiveLexer lexer;
    QStringList heard;
    QByteArray fed;
    QByteArray given;
    const auto take = [&](const ReceiveLexer::Pieces &pieces) {
        note(pieces, heard);
        for (const ReceiveLexer::Piece &piece : pieces)
            given += piece.bytes;
    };
    for (const Read &read : reads) {
        if (read.quietBefore)
            take(lexer.expire());
        fed += read.bytes;
        take(lexer.feed(read.bytes.constData(), int(read.bytes.size())));
    }
    take(lexer.expire());
    require(given == fed, "the lexer kept, lost or reordered bytes");
    require(!lexer.waiting(), "the lexer still waits once the line is quiet");
    return heard;
}

bool isTextByte(std::uint8_t byte)
{
    return (byte >= 0x20 && byte <= 0x7E) || byte == '\t' || byte == '\r' || byte == '\n';
}

// The rule, for the bytes from i to the end of a stretch that a quiet line
// ends. A reply is 55 66 and a code: 32 with a status of 0 in its sixth byte,
// or 33 to 36 unless the three bytes after the code are all text. What is
// still open at the quiet decides as it stands: a code is a reply then,
// unless all that follows it is CR and LF, which ends a printed line.
struct Start
{
    int length = 0; // the reply's deciding bytes; 0 for none
    bool open = false; // more bytes could still have decided it
};

Start startAt(const QByteArray &stretch, qsizetype i)
{
    const auto byte = [&](qsizetype k) { return std::uint8_t(stretch[i + k]); };
    const qsizetype left = stretch.size() - i;
    if (byte(0) != 0x55)
        return {};
    if (left < 3)
        return { 0, left == 1 || byte(1) == 0x66 };
    if (byte(1) != 0x66)
        return {};
    const std::uint8_t code = byte(2);
    if (code == 0x32)
        return left < kReplySize ? Start { 0, true }
                                 : Start { byte(5) == 0 ? kReplySize : 0, false };
    if (code < 0x33 || code > 0x36)
        return {};
    const qsizetype after = std::min<qsizetype>(kReplyRest, left - 3);
    bool onlyLineBreaks = after > 0;
    for (qsizetype k = 3; k < 3 + after; ++k) {
        if (!isTextByte(byte(k)))
            return { 3, false };
        onlyLineBreaks = onlyLineBreaks && (byte(k) == '\r' || byte(k) == '\n');
    }
    if (after == kReplyRest)
        return {};
    return { onlyLineBreaks ? 0 : 3, true };
}

// Every stretch between quiet spells: replies, text ("t") and tails ("a"),
// the bytes after a reply up to its sixth. A tail stops where a reply
// starts, and where the quiet found bytes still open: those are read afresh.
// A reply that only the quiet decided has no tail.
QStringList whatTheRuleSays(const std::vector<Read> &stretches)
{
    QStringList heard;
    for (const Read &read : stretches) {
        const QByteArray &stretch = read.bytes;
        int tail = 0;
        for (qsizetype i = 0; i < stretch.size();) {
            const Start start = startAt(stretch, i);
            if (start.open)
                tail = 0;
            if (start.length > 0) {
                heard << "reply " + QString::fromLatin1(stretch.mid(i, start.length).toHex());
                tail = start.open ? 0 : kReplySize - start.length;
                i += start.length;
                continue;
            }
            heard << (tail > 0 ? "a" : "t") + QString::number(std::uint8_t(stretch[i]));
            tail = std::max(0, tail - 1);
            ++i;
        }
    }
    return heard;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::uint8_t *end = data + size;
    const QByteArray stream = buildStream(data, end);
    const std::vector<Read> reads = cutStream(stream, data, end);
    const std::vector<Read> stretches = joinedBetweenQuiets(reads);
    const QStringList whole = hear(stretches);
    require(hear(reads) == whole,
            "the reads' cuts changed the replies heard or the kind of a byte");
    require(whole == whatTheRuleSays(stretches), "the lexer does not follow the rule");
    return 0;
}
