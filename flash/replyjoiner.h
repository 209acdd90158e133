#pragma once

#include <QByteArray>

#include <vector>

// Finds the bootloader's replies in the received byte stream, whatever the
// reads cut it into: a line hands its bytes over wherever an adapter's timer
// or a UART's FIFO happens to expire, not where a reply ends.
//
// A chunk that is only the beginning of a reply (55, 55 66, 55 66 32 and up
// to five bytes of a ready) is held and joined to the next one. A reply that
// was decided before its sixth byte takes the bytes that follow up to its
// sixth, so they do not show as text. Held bytes
// that nothing completes are given up as text once the line has been quiet.
class ReplyJoiner
{
public:
    struct Piece
    {
        enum Kind {
            Text, // classified as no reply: for the receive log
            Reply, // an acknowledgement, with any bytes after it that it ignores
            Tail, // the rest of the reply before, which nobody needs
        };
        Kind kind;
        QByteArray bytes;
    };
    using Pieces = std::vector<Piece>;

    // One chunk as read: what to handle now, in order.
    Pieces feed(const char *data, int count);
    // The line has been quiet for the wait: held bytes, if any, as text.
    Pieces expire();
    // True while something is held or a tail may still come; only then does
    // the line need watching for quiet.
    bool waiting() const { return !m_held.isEmpty() || m_tailAt != 0; }
    void clear();

private:
    void takeTail(const char *&data, int &count, Pieces &pieces);
    void handleAlone(const QByteArray &chunk, Pieces &pieces);
    void replyFrom(const QByteArray &chunk, Pieces &pieces);

    QByteArray m_held;
    int m_tailAt = 0; // offset of the reply byte that would come next, 0 for none
};
