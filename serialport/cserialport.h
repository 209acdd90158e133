#pragma once

#include "serialtypes.h"

#include <chrono>
#include <cstdint>
#include <memory>

class CSerialPortListener;
class SerialPortPrivate;

// A serial port on a POSIX tty: raw mode, a reading thread that reports each
// received chunk to a listener, and one lock around device reads and writes.
class CSerialPort
{
public:
    CSerialPort();
    ~CSerialPort();
    CSerialPort(const CSerialPort &) = delete;
    CSerialPort &operator=(const CSerialPort &) = delete;

    // Keeps the settings for the next open() and makes a new, empty receive
    // buffer of readBufferSize bytes. Opens nothing.
    void init(const char *portName, int baudRate, Parity parity, DataBits dataBits,
              StopBits stopbits, FlowControl flowControl, unsigned int readBufferSize);
    // 0: report every chunk as soon as it has been read.
    void setReadIntervalTimeout(unsigned int msecs);

    // From onReadEvent: call the listener's onReadQuiet once if no byte
    // arrives within msecs after this handler returns. The next onReadEvent
    // cancels it. Until then the reading thread wakes for nothing else.
    void requestQuietCall(unsigned int msecs);

    bool open();
    void close();
    bool isOpen() const;
    // From a handler on the reading thread: true once close() has begun
    // waiting for it, so that a long handler can return early.
    bool stopRequested() const;

    // From a handler on the reading thread: holds it for the time given,
    // unless close() begins meanwhile (false then, at once).
    bool waitUnlessClosing(std::chrono::microseconds time) const;

    // Returns the number of bytes copied or written, -1 on failure.
    int readData(void *data, int size);
    // Fails with ErrorWriteFailed when the device has not taken every byte
    // within kWriteTimeoutMs, and with ErrorNotOpen when close() cuts it short
    // or has begun.
    int writeData(const void *data, int size);

    // Where a write fell in the received stream: received is how many bytes
    // had reached the computer when it began (handed out by readData, waiting
    // in the buffer, or held unread by the driver). Each open starts both
    // counts anew.
    struct WriteMark
    {
        std::uint64_t sequence = 0; // writes tried on this connection, this one included
        std::uint64_t received = 0;
    };
    WriteMark lastWrite() const;
    // As writeData, but only while the last write is still the one given
    // (returns 0 otherwise): an answer to one message must not go out once
    // another thread has written a message of its own.
    int writeDataAfter(std::uint64_t sequence, const void *data, int size);
    // A tty's output buffer (4 KiB on UARTs and USB adapters) takes a whole
    // 265-byte frame at once even at 300 baud, so a wait this long means the
    // device takes nothing; kept short, as the window's thread may be waiting.
    static constexpr int kWriteTimeoutMs = 3000;

    int getLastError() const;
    const char *getLastErrorMsg() const;
    // The code and its text from one reading, where another thread may
    // record a new error between two calls.
    int getLastError(const char **message) const;

    int connectReadEvent(CSerialPortListener *listener);

private:
    std::unique_ptr<SerialPortPrivate> d;
};
