#pragma once

// Closing a tty's last descriptor waits until the driver has sent what it
// holds, for up to the port's closing wait (30 s by default). USB drivers
// count transfers already handed to the device, which no flush takes back,
// so a device that stopped taking data holds close() for the whole wait.

// What the request changed, for release to put back.
struct ClosingWait
{
    bool changed = false;
    unsigned short previous = 0; // hundredths of a second, as serial_struct has it
};

// Asks the driver of fd not to wait at close. Ptys have no such request and
// drivers refuse it to users without CAP_SYS_ADMIN; a refusal is no error.
ClosingWait skipClosingWait(int fd);
// Puts the closing wait back unless the driver still holds output, which
// close() would then wait for again.
void restoreClosingWait(int fd, const ClosingWait &before);
