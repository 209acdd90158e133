#pragma once

#include "cserialport.h"
#include "cserialportlistener.h"
#include "linesettings.h"
#include "lowlatency.h"
#include "ringbuffer.h"
#include "serialporterror.h"
#include "wakepipe.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

class SerialPortPrivate
{
public:
    // Settings for the next open(); used on the thread that opens and closes.
    std::string portName;
    LineSettings line;

    std::atomic<unsigned int> readIntervalMs { 0 };
    // How long a quiet line waits for onReadQuiet; -1 when nobody asked.
    std::atomic<int> quietMs { -1 };
    std::atomic<CSerialPortListener *> listener { nullptr };
    std::atomic<int> lastError { ErrorOK };

    // Serialises device reads and writes and guards buffer. fd is set before
    // the reading thread starts and cleared under the lock.
    std::mutex ioLock;
    std::atomic<int> fd { -1 };
    RingBuffer buffer;
    std::uint64_t handedOut = 0; // bytes readData() has returned since the open
    // Changed under both locks, so that it can be read under either: a handler
    // asks for it while a write of the other thread holds ioLock.
    CSerialPort::WriteMark lastWrite;
    mutable std::mutex markLock;
    // Set before fd, put back when the device is released.
    LowLatency lowLatency;
    // Woken by close(), so that a write waiting for room gives up at once;
    // emptied at open().
    WakePipe writeStop;

    // Record a failure; each returns what the public call returns for it.
    bool refuse(int code)
    {
        lastError = code;
        return false;
    }
    int failed(int code)
    {
        lastError = code;
        return -1;
    }

    // writeData() under ioLock, the mark included.
    int write(const void *data, int size);

    // Starts the reading thread on fd, which must be open.
    bool startReader();
    void releaseDevice();
    // Stops the reading thread and waits for it, unless called from it (a
    // handler closing the port): then the next open() or close() collects it.
    void stopReader();
    bool stopping() const { return stopRequested; }
    bool waitUnlessStopping(std::chrono::microseconds time);
    // For readData(): a reader that stopped reading because the buffer was
    // full goes on once there is room.
    void wakeReader() { readerWake.wake(); }

private:
    enum class LineEvent { Woken, Readable, HungUp, Failed, Quiet };

    void readLoop();
    LineEvent waitForLine(int timeoutMs, bool hungUp);
    bool hasRoom();
    int readChunk();
    int pollTimeoutMs(bool reportDue) const;
    bool report();
    void reportQuiet();
    void reportLineLost(int code);
    std::size_t waitingBytes();
    std::size_t unreadByDriver() const;
    bool onReaderThread() const;
    void joinReader();

    ThreadWake readerWake;
    std::thread reader;
    std::atomic<std::thread::id> readerId {};
    std::atomic<bool> stopRequested { false };
    // Ends a handler's wait when stopRequested is set.
    std::mutex stopLock;
    std::condition_variable stopSignal;
    std::string openName; // the reading thread's copy, fixed while it runs
};
