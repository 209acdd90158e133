#pragma once

// Rates outside the standard list of <termios.h>, asked of the driver by
// number. On Linux this is termios2 with BOTHER from <asm/termbits.h>, which
// redefines struct termios and the B-constants of <termios.h>; so the
// implementation lives in a file of its own and this header includes neither.

// Sets input and output to baudRate bits per second; false if the driver
// refuses.
bool setCustomSpeed(int fd, int baudRate);

// The output rate the driver holds for fd, in bits per second; -1 on failure.
int lineSpeed(int fd);
