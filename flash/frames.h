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
// What replyAt() returns while the bytes so far could still begin a reply.
inline constexpr int kReplyUndecided = 0;

// "0xHH " for each byte, upper-case hex.
QByteArray char2hexstr(const char *data, int len);
// CRC-16/MODBUS of the first len bytes, left in crchigh and crclow.
void calcCRC(unsigned char *data, int len);
// The response code that one chunk begins with: 32 to 36, or 1 for anything
// else. Only its first bytes count, as if nothing had come before or after.
int checkCommand(char *data, int len);
// Whether the count bytes at data, somewhere in the received stream, begin a
// reply: its code, 1 for no, or kReplyUndecided when more bytes are needed.
// lineQuiet says that no more bytes follow before a pause. A decision never
// changes as more bytes follow.
//
// Replies are binary and the chip's own text is not: the frame start and a
// code of 33 to 36 spell "Uf3" to "Uf6", so they are text when the three
// bytes after them are printable too. A code followed by fewer than three
// bytes before a pause counts, the shortest reply being its code alone, unless
// those bytes are only CR and LF: a printed line that ends in a code.
int replyAt(const char *data, int count, bool lineQuiet);
// How many of a reply's bytes decide its code: 3, or all six for a ready.
int replyDecidedBy(int code);
// Builds the command frame for code 34, 35 or 36 in compack.
void prepareCommand(unsigned short code);
