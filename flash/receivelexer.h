#pragma once

#include <QByteArray>

#include <cstdint>
#include <vector>

// A lexer for the received byte stream: it splits it into the chip's text,
// the bootloader's replies and their tails, whatever the reads cut it into. A
// line hands its bytes over wherever an adapter's timer or a UART's FIFO
// happens to expire, not where a reply ends.
//
// The stream is scanned byte by byte, as if it had come in one read: a reply
// is heard wherever it starts, by the rule replyAt() in frames.h states, and
// the same bytes give the same replies and the same text however they are
// cut, as long as the line is never quiet for the wait in between. Only where
// text lines break follows the reads: the text of one read between replies is
// one line.
//
// What the lexer carries from one read to the next is its state():
// - Scanning: nothing; the next read is scanned afresh.
// - Holding: a read ended in what may begin a reply (55, 55 66, a code
//   followed by text so far, up to five bytes of a ready). Those bytes, and
//   the text of that read in front of them, wait for the next read to decide
//   them; if it does not, the read shows as its own line. A quiet line
//   (expire()) decides them as they stand.
// - Tail: a reply's bytes after those that decide it, up to its sixth, are its
//   tail whatever their values (a block's acknowledgement may carry the block
//   number), unless a reply starts among them. Bytes after the sixth are new;
//   a quiet line ends the tail.
// - HoldingInTail: both; a reply may begin among the tail's bytes.
//
// Where this can be fooled: text that spells "Uf3" to "Uf6" followed by one
// or two bytes other than line breaks and then a pause counts as a reply, and
// so does a code followed by a byte that is no text; a three-byte reply
// followed at once by another reads as text; a chip whose replies were longer
// than six bytes would see the rest shown as text.
class ReceiveLexer
{
public:
    struct Piece
    {
        enum Kind {
            Text, // one line for the receive log
            Reply, // the bytes that decide an acknowledgement
            Tail, // the rest of the reply before, which nobody needs
        };
        Kind kind;
        int code; // a reply's; kCodeNotAResponse for the others
        QByteArray bytes;
        std::uint64_t at = 0; // where its first byte lies among all fed since clear()
    };
    using Pieces = std::vector<Piece>;

    enum class State { Scanning, Holding, Tail, HoldingInTail };

    // One chunk as read: what to handle now, in order.
    Pieces feed(const char *data, int count);
    // The line has been quiet for the wait: held bytes decide as they are,
    // and no tail follows.
    Pieces expire();
    State state() const;
    // Only while something is held or a tail may still come does the line
    // need watching for quiet.
    bool waiting() const { return state() != State::Scanning; }
    void clear();

private:
    void scan(const QByteArray &bytes, int carried, bool lineQuiet, Pieces &pieces);
    int takeTail(const QByteArray &bytes, int at, bool lineQuiet, Pieces &pieces);
    void endLine(const QByteArray &bytes, int from, int to, Pieces &pieces);
    std::uint64_t offsetOf(int at) const { return m_scanFrom + std::uint64_t(at); }

    // Holding: the bytes that may begin a reply, and the text in front of them.
    QByteArray m_held;
    QByteArray m_line;
    std::uint64_t m_lineAt = 0;
    // Tail: how many bytes the reply before may still have.
    int m_tailLeft = 0;

    std::uint64_t m_fed = 0;
    std::uint64_t m_scanFrom = 0; // where the bytes being scanned begin
};
