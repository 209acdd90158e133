#pragma once

// Makes signal end a blocking call (poll, close) of the thread it is sent to:
// installs a handler that does nothing, without SA_RESTART, unless the
// program has one of its own, which ends the call just as well. False when the
// signal is ignored or cannot be set. Both users take a signal of the
// real-time range, which neither Qt nor the C library uses.
bool installInterruptHandler(int signal);
