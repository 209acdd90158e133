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

// "0xHH " for each byte, upper-case hex.
QByteArray char2hexstr(const char *data, int len);
// CRC-16/MODBUS of the first len bytes, left in crchigh and crclow.
void calcCRC(unsigned char *data, int len);
// The response code of one received chunk: 32 to 36, or 1 for anything else.
int checkCommand(char *data, int len);
// Builds the command frame for code 34, 35 or 36 in compack.
void prepareCommand(unsigned short code);
