#include "cserialport.h"

#include "serialdevice.h"
#include "serialportprivate.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <sys/ioctl.h>

namespace {

bool isValidBuffer(const void *data, int size) { return size >= 0 && (data || size == 0); }

// What a write to an unplugged adapter or a hung-up tty fails with.
bool deviceGone(int error) { return error == EIO || error == ENODEV || error == ENXIO; }

int writeErrorCode(int error)
{
    if (error == ECANCELED)
        return ErrorNotOpen;
    return deviceGone(error) ? ErrorNotExist : ErrorWriteFailed;
}

} // namespace

// Bytes the driver has received and nobody has read; 0 where it cannot say.
std::size_t SerialPortPrivate::unreadByDriver() const
{
    int count = 0;
    return ioctl(fd, TIOCINQ, &count) == 0 && count > 0 ? std::size_t(count) : 0;
}

// Under ioLock. The mark is taken before the bytes go out, so that whatever
// arrives once they are on their way lies after it.
int SerialPortPrivate::write(const void *data, int size)
{
    if (fd < 0)
        return failed(ErrorNotOpen);
    if (!isValidBuffer(data, size))
        return failed(ErrorInvalidParam);
    // A port that is closing takes nothing more: the close may have ended a
    // handler's pause, and what followed the pause must not reach the chip.
    if (stopRequested)
        return failed(ErrorNotOpen);
    const CSerialPort::WriteMark mark { lastWrite.sequence + 1,
                                        handedOut + buffer.size() + unreadByDriver() };
    {
        std::lock_guard<std::mutex> lock(markLock);
        lastWrite = mark;
    }
    if (!writeAll(fd, static_cast<const unsigned char *>(data), static_cast<std::size_t>(size),
                  CSerialPort::kWriteTimeoutMs, writeStop.pollFd()))
        return failed(writeErrorCode(errno));
    return size;
}

void SerialPortPrivate::releaseDevice()
{
    std::lock_guard<std::mutex> lock(ioLock);
    if (fd >= 0) {
        restoreLatency(fd, lowLatency);
        closeDevice(fd);
    }
    fd = -1;
}

CSerialPort::CSerialPort() : d(std::make_unique<SerialPortPrivate>()) { }

CSerialPort::~CSerialPort() { close(); }

void CSerialPort::init(const char *portName, int baudRate, Parity parity, DataBits dataBits,
                       StopBits stopbits, FlowControl flowControl, unsigned int readBufferSize)
{
    d->portName = portName ? portName : "";
    d->line = LineSettings { baudRate, parity, dataBits, stopbits, flowControl };
    std::lock_guard<std::mutex> lock(d->ioLock);
    d->buffer = RingBuffer(readBufferSize);
}

void CSerialPort::setReadIntervalTimeout(unsigned int msecs) { d->readIntervalMs = msecs; }

void CSerialPort::requestQuietCall(unsigned int msecs)
{
    d->quietMs = static_cast<int>(std::min<unsigned int>(msecs, INT_MAX));
}

bool CSerialPort::open()
{
    if (isOpen())
        return d->refuse(ErrorAlreadyOpen);
    int error = ErrorOK;
    const int fd = openDevice(d->portName, d->line, error);
    if (fd < 0)
        return d->refuse(error);
    d->lowLatency = requestLowLatency(fd);
    d->writeStop.drain();
    {
        std::scoped_lock lock(d->ioLock, d->markLock);
        d->handedOut = 0;
        d->lastWrite = {};
    }
    d->fd = fd;
    if (d->startReader())
        return true;
    d->releaseDevice();
    return d->refuse(ErrorInner);
}

void CSerialPort::close()
{
    // Before anything waits for the lock or the reading thread, either of
    // which a write waiting for room may hold.
    d->writeStop.wake();
    d->stopReader();
    d->releaseDevice();
}

bool CSerialPort::isOpen() const { return d->fd >= 0; }

bool CSerialPort::stopRequested() const { return d->stopping(); }

bool CSerialPort::waitUnlessClosing(std::chrono::microseconds time) const
{
    return d->waitUnlessStopping(time);
}

int CSerialPort::readData(void *data, int size)
{
    std::lock_guard<std::mutex> lock(d->ioLock);
    if (d->fd < 0)
        return d->failed(ErrorNotOpen);
    if (!isValidBuffer(data, size))
        return d->failed(ErrorInvalidParam);
    const bool wasFull = d->buffer.full();
    const std::size_t count
        = d->buffer.take(static_cast<unsigned char *>(data), static_cast<std::size_t>(size));
    d->handedOut += count;
    if (wasFull && count > 0)
        d->wakeReader();
    return static_cast<int>(count);
}

int CSerialPort::writeData(const void *data, int size)
{
    std::lock_guard<std::mutex> lock(d->ioLock);
    return d->write(data, size);
}

int CSerialPort::writeDataAfter(std::uint64_t sequence, const void *data, int size)
{
    std::lock_guard<std::mutex> lock(d->ioLock);
    if (d->fd >= 0 && d->lastWrite.sequence != sequence)
        return 0;
    return d->write(data, size);
}

CSerialPort::WriteMark CSerialPort::lastWrite() const
{
    std::lock_guard<std::mutex> lock(d->markLock);
    return d->lastWrite;
}

int CSerialPort::getLastError() const { return d->lastError; }

const char *CSerialPort::getLastErrorMsg() const { return serialPortErrorText(d->lastError); }

int CSerialPort::getLastError(const char **message) const
{
    const int code = d->lastError;
    if (message)
        *message = serialPortErrorText(code);
    return code;
}

int CSerialPort::connectReadEvent(CSerialPortListener *listener)
{
    d->listener = listener;
    return ErrorOK;
}
