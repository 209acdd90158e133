#pragma once

#include "lineend.h"
#include "serialtypes.h"
#include "windowrig.h"

#include <QMetaType>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <sys/types.h>
#include <termios.h>

class CSerialPort;

Q_DECLARE_METATYPE(BootSim::Hook)

// What tests/drivers/guest.sh tells a driver test through the environment:
//   DRIVER_PORT       the device under test, as the window lists it;
//   DRIVER_FAR_END    the device joined to it, where the simulator plays the chip;
//   DRIVER_RELAY      the virtio port to the host's relay, which unplugs adapters
//                     and joins lines;
//   DRIVER_GADGET     the USB gadget's controller in sysfs (CDC-ACM only);
//   DRIVER_CHIP_UART  a UART that the relay can join to the device in place of
//                     its far end (the on-board UART only).
// A missing one ends the program, naming it.
QString driverSetting(const char *name);

// The device under test and its far end, said in the test's output with the
// name of the driver under test.
struct DriverPorts
{
    QString port;
    QString farEnd;
};
DriverPorts driverPorts(const char *driver);

// The far device of a real line: a virtio port, or a tty, which is made raw,
// 115200 8N1, with no modem control.
class DeviceEnd : public LineEnd
{
public:
    explicit DeviceEnd(const QString &path);
    ~DeviceEnd() override;
    DeviceEnd(const DeviceEnd &) = delete;
    DeviceEnd &operator=(const DeviceEnd &) = delete;

    int fd() const override { return m_fd; }
    void hangUp() override;

private:
    int m_fd = -1;
};

// The host's relay (tests/drivers/linerelay.cpp), reached over a virtio port
// of its own: it closes and reopens the backend of the adapter's socket, which
// QEMU turns into a USB unplug and replug.
class RelayControl
{
public:
    // The relay's pairs, as scripts/drivertest.sh names them.
    static constexpr int kAdapter = 0; // the USB-serial adapter and its far end
    static constexpr int kOnBoard = 1; // the on-board UART and its far end
    static constexpr int kOnBoardToChipUart = 2; // the on-board UART and DRIVER_CHIP_UART

    RelayControl();
    RelayControl(const RelayControl &) = delete;
    RelayControl &operator=(const RelayControl &) = delete;

    // True once the relay says it is done.
    bool unplug(int pair) { return request("unplug", pair); }
    bool plug(int pair) { return request("plug", pair); }
    // Joins the pair's first end to this pair's far end, away from any other.
    bool join(int pair) { return request("join", pair); }

private:
    bool request(const char *verb, int pair);

    DeviceEnd m_line;
};

// A descriptor of the test's own on a port, beside the one under test (root
// passes the port's exclusive lock); -1 when the open failed. Closed when it
// goes.
class OwnDescriptor
{
public:
    explicit OwnDescriptor(const QString &port);
    ~OwnDescriptor();
    OwnDescriptor(const OwnDescriptor &) = delete;
    OwnDescriptor &operator=(const OwnDescriptor &) = delete;

    int fd() const { return m_fd; }

private:
    int m_fd;
};

// The line as the driver holds it, read through a descriptor of the test's own.
struct DriverTermios
{
    bool read = false;
    int speed = -1; // what the driver reports back, in bits per second
    termios tio {};
};
DriverTermios driverTermios(const QString &port);

// The serial driver's flags (TIOCGSERIAL), the base its divisors divide and
// its closing wait (hundredths of a second); -1 when the driver has no such
// request.
struct DriverSerial
{
    int flags = -1;
    int baudBase = -1;
    int closingWait = -1;
};
DriverSerial driverSerial(const QString &port);

// Opens port through the serial layer and closes it again, and checks that
// the driver held low latency and its closing wait as found while the port
// was open, and every setting as found after.
void checkLowLatencyOnlyWhileOpen(const QString &port);

// True once the device node exists (present) or is gone, within limit.
bool waitForNode(const QString &path, bool present, std::chrono::milliseconds limit);

// Runs body in a child process that has given up root for the user nobody,
// as a technician runs the program: the kernel lets root through a port's
// exclusive lock, and lets only root shorten a port's closing wait. The
// child's exit status (body's result, 0 to 255), kNoOrdinaryUser when it
// could not give up root, or -1 when it had to be killed after limit.
constexpr int kNoOrdinaryUser = 255;
int asOrdinaryUser(const std::function<int()> &body, std::chrono::milliseconds limit);

// Without udev a device node is root's alone, which refuses an ordinary user
// before any driver does: the node is opened to everyone for as long as this
// lives, and its mode put back after.
class NodeOpenToAll
{
public:
    explicit NodeOpenToAll(const QString &path);
    ~NodeOpenToAll();
    NodeOpenToAll(const NodeOpenToAll &) = delete;
    NodeOpenToAll &operator=(const NodeOpenToAll &) = delete;

    bool open() const { return m_open; }

private:
    QByteArray m_name;
    mode_t m_mode = 0;
    bool m_open = false;
};

// Writes the size of a block frame, as the window makes them.
constexpr std::size_t kFrameSize = 265;
// Far above what any of the drivers and its device hold together, and take.
constexpr std::size_t kFillLimit = 4 << 20;
constexpr std::chrono::seconds kFillTime { 20 };

// Writes frames to port through a descriptor of the test's own until none
// has gone through for half a second; the bytes it took, or 0 when it took
// everything. Writes are retried rather than waited for: cdc_acm reports room
// to poll() only once all of its transfers are done, while a write takes any
// one of them that is free.
std::size_t fillOutput(const QString &port);

// Line settings as the window hands them to the serial layer.
struct AskedLine
{
    int baud = 115200;
    Parity parity = ParityNone;
    DataBits dataBits = DataBits8;
    StopBits stopBits = StopOne;
};

Q_DECLARE_METATYPE(AskedLine)

// Hands port and the settings to line for its next open as the window does:
// no flow control, a 4096-byte receive buffer.
void initPort(CSerialPort &line, const QString &port, const AskedLine &asked = {});

// Opens line on port as asked. When refusedWith is not 0 the open must fail
// with that code; true only when the open went through and was meant to.
bool openAsAsked(CSerialPort &line, const QString &port, const AskedLine &asked, int refusedWith);

// Opens port through the serial layer as asked and checks what the driver
// then holds, or, when refusedWith is not 0, that the open fails with that
// code. Closes it again.
void checkOpensAs(const QString &port, const AskedLine &asked, int refusedWith);
// Checks that the driver holds the line as asked: raw, no flow control, and
// the rate within rateError (a fraction of it) where the driver writes back
// the rate its divisor gives.
void checkDriverHolds(const DriverTermios &held, const AskedLine &asked, double rateError = 0);

// Columns for a table of opens: "asked" (an AskedLine) and "refusedWith" (the
// open's error code, 0 when it goes through).
void addOpenColumns();
// Rows of that table for each parity at 115200 8-1. Space is a constant space
// bit (PARENB and CMSPAR, no PARODD); Mark stays refused with code 5.
void addParityRows();
// checkOpensAs() for the current row of that table.
void checkOpensAsRow(const QString &port);

// The port names the real window lists, in its order; said in the output.
QStringList windowPortList();

// Flashes a multi-block image through the window, with the simulator
// answering as replies says (its own whole replies when empty), and checks
// that the simulator saw it whole and byte-exact and that the Receive log
// shows the run's acknowledgements and nothing else. QtTest failures end the
// caller's test; check QTest::currentTestFailed() after it.
// A chip that writes text with its replies names the lines the text shows as
// in front of each "ACK" line.
void flashThroughWindow(WindowRig &rig, const BootSim::Hook &replies = {},
                        const QStringList &shownBeforeEachAck = {});

// The same with the image given, of any number of blocks.
void flashImageThroughWindow(WindowRig &rig, const WindowRig::Bytes &image,
                             const BootSim::Hook &replies = {},
                             const QStringList &shownBeforeEachAck = {});

// The rates the window offers, in its order.
QList<int> windowRates();

// Rows for a table of flashes, column "replies" (a BootSim::Hook): the
// simulator's whole replies, and every reply a byte at a time, a few
// milliseconds apart, as a slow line or a bridge's timers hand them over.
void addReplyShapeRows();

// Starts a flash, pulls the line with pull() once block 2 is in, checks that
// the window shows it within two seconds, and then what the window shows and
// does after a lost line (checkLostLineEndedTheRun()).
void loseLineMidFlash(WindowRig &rig, const std::function<bool()> &pull);
