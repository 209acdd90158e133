#pragma once

#include <QByteArray>

#include <cstdint>
#include <vector>

// Finds the bootloader's replies in the received byte stream, whatever the
// reads cut it into: a line hands its bytes over wherever an adapter's timer
// or a UART's FIFO happens to expire, not where a reply ends.
//
// The stream is scanned byte by byte, as if it had come in one read: a reply
// is heard wherever it starts (replyAt() says what one is), and the same bytes
// give the same replies and the same text however they are cut, as long as
// the line is never quiet for the wait in between. Only where text lines
// break follows the reads: the text of one read between replies is one line.
//
// A read that ends in what may begin a reply (55, 55 66, a code followed by
// text so far, up to five bytes of a ready) is held whole until the next read
// decides it. If the next one does not, the held read shows as its own line.
// Once the line has been quiet, held bytes are decided as they stand: a code
// with fewer than three bytes after it is a reply, anything else shows.
//
// A reply's bytes after those that decide it, up to its sixth, are its tail,
// unless a reply starts among them; bytes after the sixth are new. Where this
// can be fooled: text that spells "Uf3" to "Uf6" and pauses within three
// bytes counts as a reply, and so does a code followed by a byte that is no
// text; a three-byte reply followed at once by another reads as text; a chip
// whose replies were longer than six bytes would see the rest shown as text.
class ReplyJoiner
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

    // One chunk as read: what to handle now, in order.
    Pieces feed(const char *data, int count);
    // The line has been quiet for the wait: held bytes decide as they are,
    // and no tail follows.
    Pieces expire();
    // True while something is held or a tail may still come; only then does
    // the line need watching for quiet.
    bool waiting() const { return !m_held.isEmpty() || m_tailLeft > 0; }
    void clear();

private:
    void scan(const QByteArray &bytes, int carried, bool moreMayCome, Pieces &pieces);
    int takeTail(const QByteArray &bytes, int at, bool moreMayCome, Pieces &pieces);
    void endLine(const QByteArray &bytes, int from, int to, Pieces &pieces);
    std::uint64_t offsetOf(int at) const { return m_scanFrom + std::uint64_t(at); }

    QByteArray m_line; // text of the held read in front of m_held
    std::uint64_t m_lineAt = 0;
    QByteArray m_held; // from the first byte that may begin a reply
    int m_tailLeft = 0; // tail bytes the reply before may still have
    std::uint64_t m_fed = 0;
    std::uint64_t m_scanFrom = 0; // where the bytes being scanned begin
};
