#include "frames.h"
QByteArray char2hexstr(const char *, int) { return {}; }
void calcCRC(unsigned char *, int) {}
int checkCommand(char *, int) { return 1; }
void prepareCommand(unsigned short) {}
