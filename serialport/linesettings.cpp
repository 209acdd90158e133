#include "linesettings.h"

namespace {

struct StandardRate
{
    int baudRate;
    speed_t speed;
};

// The rates every platform we build for defines; anything else is custom.
constexpr StandardRate kStandardRates[] = {
    { 50, B50 },         { 75, B75 },         { 110, B110 },     { 134, B134 },
    { 150, B150 },       { 200, B200 },       { 300, B300 },     { 600, B600 },
    { 1200, B1200 },     { 1800, B1800 },     { 2400, B2400 },   { 4800, B4800 },
    { 9600, B9600 },     { 19200, B19200 },   { 38400, B38400 }, { 57600, B57600 },
    { 115200, B115200 }, { 230400, B230400 },
};

const StandardRate *findStandardRate(int baudRate)
{
    for (const StandardRate &rate : kStandardRates) {
        if (rate.baudRate == baudRate)
            return &rate;
    }
    return nullptr;
}

bool applySpeed(int baudRate, termios &tio)
{
    if (baudRate <= 0)
        return false;
    const StandardRate *rate = findStandardRate(baudRate);
    if (!rate)
        return true;
    return cfsetispeed(&tio, rate->speed) == 0 && cfsetospeed(&tio, rate->speed) == 0;
}

bool applyDataBits(DataBits dataBits, termios &tio)
{
    tcflag_t size = 0;
    switch (dataBits) {
    case DataBits5:
        size = CS5;
        break;
    case DataBits6:
        size = CS6;
        break;
    case DataBits7:
        size = CS7;
        break;
    case DataBits8:
        size = CS8;
        break;
    default:
        return false;
    }
    tio.c_cflag = (tio.c_cflag & ~CSIZE) | size;
    return true;
}

bool applyParity(Parity parity, termios &tio)
{
    // The parity bit is generated and stripped but not checked: a checked
    // error would turn the byte into NUL rather than report it.
    tio.c_cflag &= ~(PARENB | PARODD | CMSPAR);
    tio.c_iflag &= ~INPCK;
    switch (parity) {
    case ParityNone:
        return true;
    case ParitySpace: // CMSPAR makes the bit a constant, PARODD would make it 1
        tio.c_cflag |= PARENB | CMSPAR;
        return true;
    case ParityOdd:
        tio.c_cflag |= PARENB | PARODD;
        return true;
    case ParityEven:
        tio.c_cflag |= PARENB;
        return true;
    default:
        return false;
    }
}

bool applyStopBits(StopBits stopBits, termios &tio)
{
    switch (stopBits) {
    case StopOne:
        tio.c_cflag &= ~CSTOPB;
        return true;
    case StopTwo:
        tio.c_cflag |= CSTOPB;
        return true;
    default: // termios has no 1.5 stop bits
        return false;
    }
}

bool applyFlowControl(FlowControl flowControl, termios &tio)
{
    tio.c_cflag &= ~CRTSCTS;
    tio.c_iflag &= ~(IXON | IXOFF);
    switch (flowControl) {
    case FlowNone:
        return true;
    case FlowHardware:
        tio.c_cflag |= CRTSCTS;
        return true;
    case FlowSoftware:
        tio.c_iflag |= IXON | IXOFF;
        return true;
    default:
        return false;
    }
}

} // namespace

void makeRaw(termios &tio)
{
    tio.c_iflag
        &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
    tio.c_oflag &= ~OPOST;
    tio.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    tio.c_cflag &= ~(CSIZE | PARENB);
    // CLOCAL: no modem-control lines, so a missing carrier neither blocks nor
    // hangs up the line. CREAD: without it the receiver stays off.
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    // A read returns as soon as one byte is there, with no inter-byte timer.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
}

bool applyLineSettings(const LineSettings &line, termios &tio)
{
    return applySpeed(line.baudRate, tio) && applyDataBits(line.dataBits, tio)
        && applyParity(line.parity, tio) && applyStopBits(line.stopBits, tio)
        && applyFlowControl(line.flowControl, tio);
}

bool isStandardRate(int baudRate) { return findStandardRate(baudRate) != nullptr; }
