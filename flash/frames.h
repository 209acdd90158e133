#pragma once

#include <QByteArray>

// What checkCommand returns. Replies and command frames share one numbering:
// command 34 goes out as the byte 0x34 and is acknowledged with 0x34.
inline constexpr int kCodeNotAResponse = 1;
inline constexpr int kCodeReady = 32;
inline constexpr int kCodeBlockWritten = 33;
inline constexpr int kCodeImageEnded = 34;
inline constexpr int kCodeLeaveBootMode = 35;
inline constexpr int kCodeFactoryReset = 36;

// A reply is six bytes: the frame start, the code's byte and three more. The
// code decides at the third byte, but a ready only with its sixth, a status of
// zero.
inline constexpr int kReplySize = 6;

// What the bytes at one place of the received stream begin.
struct ReplyDecision
{
    enum Verdict {
        Undecided, // they could still begin a reply: more bytes decide
        NoReply,
        Reply,
    };
    Verdict verdict = NoReply;
    int code = kCodeNotAResponse; // a reply's; kCodeNotAResponse otherwise

    static ReplyDecision undecided() { return { Undecided, kCodeNotAResponse }; }
    static ReplyDecision noReply() { return { NoReply, kCodeNotAResponse }; }
    static ReplyDecision reply(int code) { return { Reply, code }; }
    bool isReply() const { return verdict == Reply; }
    bool isUndecided() const { return verdict == Undecided; }
};

// "0xHH " for each byte, upper-case hex.
QByteArray char2hexstr(const char *data, int len);
// CRC-16/MODBUS of the first len bytes, left in crchigh and crclow.
void calcCRC(unsigned char *data, int len);
// The response code that one chunk begins with: 32 to 36, or 1 for anything
// else. Only its first bytes count, as if nothing had come before or after.
int checkCommand(char *data, int len);
// The rule of what is a reply in the received stream, the one statement of it
// in the program; the receive lexer applies it at every byte. Whether the
// count bytes at data begin a reply; lineQuiet says that no more bytes follow
// before a pause. A decision, once made, never changes as more bytes follow.
//
// - 55 66 32 and two more bytes, then a status of 00: a ready. Any other
//   status: no reply.
// - 55 66 and a code of 33 to 36: a reply, decided at the first byte among the
//   three after the code that is no text (printable ASCII, tab, CR, LF).
//   Replies are binary and the chip's own text is not: those bytes spell "Uf3"
//   to "Uf6", so when all three bytes after the code are text, it is text.
// - A code followed by fewer than three bytes before a pause, all text so far,
//   counts, the shortest reply being its code alone, unless those bytes are
//   only CR and LF: a printed line that ends in a code.
ReplyDecision replyAt(const char *data, int count, bool lineQuiet);
// How many of a reply's bytes decide its code: 3, or all six for a ready.
int replyDecidedBy(int code);
// Builds the command frame for code 34, 35 or 36 in compack.
void prepareCommand(unsigned short code);
