#include "serialportprivate.h"

#include "serialdevice.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>

bool SerialPortPrivate::startReader()
{
    joinReader();
    // A port made without its pipe could not cut short a write at close().
    if (!writeStop.isValid() || !ThreadWake::available())
        return false;
    openName = portName;
    {
        std::lock_guard<std::mutex> lock(stopLock);
        stopRequested = false;
    }
    quietMs = -1;
    try {
        reader = std::thread(&SerialPortPrivate::readLoop, this);
    } catch (const std::system_error &) {
        return false;
    }
    return true;
}

void SerialPortPrivate::stopReader()
{
    {
        std::lock_guard<std::mutex> lock(stopLock);
        stopRequested = true;
    }
    stopSignal.notify_all();
    readerWake.wake();
    if (!onReaderThread())
        joinReader();
}

bool SerialPortPrivate::waitUnlessStopping(std::chrono::microseconds time)
{
    std::unique_lock<std::mutex> lock(stopLock);
    return !stopSignal.wait_for(lock, time, [this] { return stopRequested.load(); });
}

bool SerialPortPrivate::onReaderThread() const
{
    return readerId.load() == std::this_thread::get_id();
}

void SerialPortPrivate::joinReader()
{
    if (!reader.joinable())
        return;
    reader.join();
    readerId = std::thread::id();
}

// Reports each chunk (or, with a read interval, each burst followed by that
// much quiet) and then waits for the next. After a hang-up it only waits for
// stopReader(): a hung-up tty polls readable and reads 0 forever.
void SerialPortPrivate::readLoop()
{
    readerId = std::this_thread::get_id();
    readerWake.attach();
    bool hungUp = false;
    bool reportDue = false;
    while (!stopRequested) {
        int lost = ErrorOK;
        switch (waitForLine(pollTimeoutMs(reportDue), hungUp)) {
        case LineEvent::Woken:
            break;
        case LineEvent::Quiet:
            if (reportDue)
                reportDue = report();
            else
                reportQuiet();
            break;
        case LineEvent::HungUp:
            lost = ErrorNotExist;
            break;
        case LineEvent::Failed:
            lost = ErrorReadFailed;
            break;
        case LineEvent::Readable:
            lost = readChunk();
            reportDue = lost == ErrorOK;
            if (reportDue && (readIntervalMs == 0 || !hasRoom()))
                reportDue = report();
            break;
        }
        if (lost != ErrorOK && !hungUp) {
            hungUp = true;
            reportDue = false;
            reportLineLost(lost);
        }
    }
    readerWake.detach();
}

// Bytes to report wait for the read interval; with none, only a listener that
// asked for a quiet call keeps the thread from sleeping until the next byte.
int SerialPortPrivate::pollTimeoutMs(bool reportDue) const
{
    if (reportDue)
        return int(std::min<unsigned int>(readIntervalMs, INT_MAX));
    return quietMs;
}

SerialPortPrivate::LineEvent SerialPortPrivate::waitForLine(int timeoutMs, bool hungUp)
{
    // With the buffer full the device is not read, but a hang-up still shows.
    pollfd line = { fd, short(hasRoom() ? POLLIN : 0), 0 };
    const int ready = readerWake.wait(&line, hungUp ? 0 : 1, timeoutMs);
    if (ready < 0)
        return errno == EINTR ? LineEvent::Woken : LineEvent::Failed;
    if (ready == 0)
        return LineEvent::Quiet;
    if (line.revents & POLLIN)
        return LineEvent::Readable;
    return LineEvent::HungUp;
}

bool SerialPortPrivate::hasRoom()
{
    std::lock_guard<std::mutex> lock(ioLock);
    return !buffer.full();
}

// ErrorOK, or why the line is gone: a hung-up tty reads 0 or fails with EIO.
int SerialPortPrivate::readChunk()
{
    std::lock_guard<std::mutex> lock(ioLock);
    std::size_t room = 0;
    unsigned char *space = buffer.freeSpan(room);
    if (room == 0)
        return ErrorOK;
    const ssize_t count = readSome(fd, space, room);
    if (count > 0) {
        buffer.commit(static_cast<std::size_t>(count));
        return ErrorOK;
    }
    if (count < 0 && errno == EAGAIN) // nothing after all; the fd does not block
        return ErrorOK;
    return count < 0 && errno != EIO ? ErrorReadFailed : ErrorNotExist;
}

void SerialPortPrivate::reportLineLost(int code)
{
    lastError = code;
    CSerialPortListener *const target = listener;
    if (target && !stopRequested)
        target->onLineLost(openName.c_str(), code, serialPortErrorText(code));
}

// Tells the listener how many bytes wait, without holding the lock, so it can
// read and write. True when it should be told again: it took some of the
// bytes but not all, and waits for no new ones to hear of the rest.
bool SerialPortPrivate::report()
{
    CSerialPortListener *const target = listener;
    const std::size_t before = waitingBytes();
    if (!target || before == 0 || stopRequested)
        return false;
    quietMs = -1;
    target->onReadEvent(openName.c_str(), static_cast<unsigned int>(before));
    const std::size_t after = waitingBytes();
    return after > 0 && after < before;
}

void SerialPortPrivate::reportQuiet()
{
    quietMs = -1;
    CSerialPortListener *const target = listener;
    if (target && !stopRequested)
        target->onReadQuiet(openName.c_str());
}

std::size_t SerialPortPrivate::waitingBytes()
{
    std::lock_guard<std::mutex> lock(ioLock);
    return buffer.size();
}
