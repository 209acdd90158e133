#include "cserialport.h"

#include "serialdevice.h"
#include "serialportprivate.h"

#include <algorithm>
#include <cerrno>
#include <climits>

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
    if (wasFull && count > 0)
        d->wakeReader();
    return static_cast<int>(count);
}

int CSerialPort::writeData(const void *data, int size)
{
    std::lock_guard<std::mutex> lock(d->ioLock);
    if (d->fd < 0)
        return d->failed(ErrorNotOpen);
    if (!isValidBuffer(data, size))
        return d->failed(ErrorInvalidParam);
    if (!writeAll(d->fd, static_cast<const unsigned char *>(data), static_cast<std::size_t>(size),
                  kWriteTimeoutMs, d->writeStop.pollFd()))
        return d->failed(writeErrorCode(errno));
    return size;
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
