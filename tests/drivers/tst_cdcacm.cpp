#include "cserialport.h"
#include "dialogs.h"
#include "driverline.h"
#include "flashstate.h"
#include "serialporterror.h"
#include "windowrig.h"

#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

constexpr auto kGone = 10s;
// Close Port must not keep a technician waiting for a device that takes
// nothing; the driver's own closing wait is 30 s.
constexpr qint64 kCloseLimitMs = 2000;
// What a loaded emulated machine may add to a refused write's own time-out.
constexpr qint64 kRefusedSlackMs = 2000;
// cdc_acm holds 16 writes, each in a transfer of its own of up to 10 KiB:
// writes of a block frame's size (kFrameSize) fill it as the window would.
// This is more than those 16 transfers hold, so that a write of this size
// still waits however many of them the device empties meanwhile.
constexpr std::size_t kWaitingWrite = 256 * 1024;
// The child fills the line, waits out a refused write and closes.
constexpr auto kOrdinaryUserLimit = 15s;
constexpr auto kDrainQuiet = 300ms;
// In hundredths of a second, as serial_struct has it.
constexpr unsigned short kDriverClosingWait = 3000;
constexpr auto kDrainLimit = 5s;
const QString kRefusedText("Write failed, run stopped (code 17: write failed error)");

// Drops the gadget's pull-up, as pulling its cable does: the host side sees
// a disconnect. dummy_hcd does not enumerate it again afterwards (-71), so
// this comes last.
bool disconnectGadget()
{
    QFile softConnect(driverSetting("DRIVER_GADGET") + "/soft_connect");
    return softConnect.open(QIODevice::WriteOnly) && softConnect.write("disconnect") > 0;
}

// Puts bytes into port's input as its driver puts what arrives there: the
// chip's answer where the gadget's side is not open to send it.
bool answerOn(const QString &port, const BootSim::Bytes &bytes)
{
    const OwnDescriptor own(port);
    if (own.fd() < 0)
        return false;
    for (const std::uint8_t byte : bytes) {
        const char c = char(byte);
        if (::ioctl(own.fd(), TIOCSTI, &c) != 0)
            return false;
    }
    return true;
}

// The gadget's side open and never read, as a chip that has stopped reading.
// Going, it reads what it holds until the line is quiet: closed while its
// tty holds back input, g_serial keeps the requests it could not hand over
// and takes nothing more on any later open, so the tests after would hear
// nothing.
class UnreadGadget
{
public:
    explicit UnreadGadget(const QString &path) : m_end(path) { }
    ~UnreadGadget()
    {
        using Clock = std::chrono::steady_clock;
        const auto giveUp = Clock::now() + kDrainLimit;
        auto quietSince = Clock::now();
        while (Clock::now() - quietSince < kDrainQuiet && Clock::now() < giveUp) {
            pollfd p { m_end.fd(), POLLIN, 0 };
            char chunk[4096];
            if (::poll(&p, 1, 50) > 0 && ::read(m_end.fd(), chunk, sizeof chunk) > 0)
                quietSince = Clock::now();
        }
    }
    UnreadGadget(const UnreadGadget &) = delete;
    UnreadGadget &operator=(const UnreadGadget &) = delete;

    int fd() const { return m_end.fd(); }

private:
    DeviceEnd m_end;
};

// The port's closing wait at the driver's default, 30 s, for as long as this
// lives, as a device just plugged in has it, whatever an earlier program
// left. Set and put back through descriptors of the test's own, closed at
// once, so that the close under test is the port's last.
class DefaultClosingWait
{
public:
    explicit DefaultClosingWait(const QString &port) : m_port(port)
    {
        serial_struct serial {};
        const OwnDescriptor own(m_port);
        if (::ioctl(own.fd(), TIOCGSERIAL, &serial) != 0)
            return;
        m_old = serial.closing_wait;
        serial.closing_wait = kDriverClosingWait;
        m_set = ::ioctl(own.fd(), TIOCSSERIAL, &serial) == 0;
    }
    ~DefaultClosingWait()
    {
        serial_struct serial {};
        const OwnDescriptor own(m_port);
        if (m_set && ::ioctl(own.fd(), TIOCGSERIAL, &serial) == 0) {
            serial.closing_wait = m_old;
            ::ioctl(own.fd(), TIOCSSERIAL, &serial);
        }
    }
    DefaultClosingWait(const DefaultClosingWait &) = delete;
    DefaultClosingWait &operator=(const DefaultClosingWait &) = delete;

    bool set() const { return m_set; }

private:
    QString m_port;
    unsigned short m_old = 0;
    bool m_set = false;
};

// True once the thread sleeps in the kernel: for a write to a full line, in
// its wait for room.
bool threadSleeps(pid_t tid)
{
    QFile stat(QString("/proc/self/task/%1/stat").arg(tid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    const qsizetype state = line.lastIndexOf(')') + 2;
    return state > 1 && state < line.size() && line[state] == 'S';
}

// A write of kWaitingWrite bytes on a thread of its own, joined when this goes.
class WaitingWrite
{
public:
    explicit WaitingWrite(CSerialPort &line)
        : m_thread([this, &line] {
              m_tid = ::gettid();
              const std::vector<unsigned char> data(kWaitingWrite, 'y');
              m_result = line.writeData(data.data(), int(data.size())) < 0 ? line.getLastError()
                                                                           : ErrorOK;
          })
    {
    }
    ~WaitingWrite() { m_thread.join(); }
    WaitingWrite(const WaitingWrite &) = delete;
    WaitingWrite &operator=(const WaitingWrite &) = delete;

    bool waiting() const { return m_tid != 0 && threadSleeps(m_tid); }
    // The write's error code once it has returned; ErrorUnknown before.
    int result() const { return m_result; }

private:
    std::atomic<pid_t> m_tid { 0 };
    std::atomic<int> m_result { ErrorUnknown };
    std::thread m_thread;
};

// Loads an image and clicks Open Port on port, where no simulator listens.
bool openWithImage(WindowRig &rig, const QString &port)
{
    rig.usePort(port);
    if (!rig.loadFirmware(rig.writeImage(WindowRig::patternImage(3 * 256))))
        return false;
    const auto box = ModalAnswer::closeMessageBox();
    rig.click("pushButtonOpen");
    if (box->answered())
        qWarning("open refused: %s", qPrintable(box->text()));
    return !box->answered() && rig.child<QPushButton>("pushButtonOpen")->text() == "Close Port";
}

QString actionText(const WindowRig &rig) { return rig.child<QLabel>("label_Action")->text(); }

} // namespace

// A CDC-ACM port (cdc_acm), the class most USB-to-UART bridges on boards use;
// its other side is a USB gadget in the same machine (g_serial on dummy_hcd).
class tst_CdcAcm : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void listedAmongAdaptersBeforeOnBoardPorts();
    void opensWithEachParity_data();
    void opensWithEachParity();
    void flashesThroughTheWindow_data();
    void flashesThroughTheWindow();
    void closeReturnsAtOnceWithOutputNotTaken_data();
    void closeReturnsAtOnceWithOutputNotTaken();
    void closeReturnsAtOnceForAnOrdinaryUser();
    void refusedWriteEndsTheRunAndClosePortReturnsAtOnce();
    void closingTheWindowWhileABlockWaitsReturnsAtOnce();
    void gadgetDisconnectMidFlashClosesThePort();

private:
    DriverPorts ports;
};

void tst_CdcAcm::initTestCase() { ports = driverPorts("cdc_acm"); }

void tst_CdcAcm::listedAmongAdaptersBeforeOnBoardPorts()
{
    const QStringList listed = windowPortList();
    const int at = listed.indexOf(ports.port);
    QVERIFY(at >= 0);
    const int firstOnBoard = listed.indexOf(QRegularExpression("^/dev/ttyS[0-9]+$"));
    QVERIFY(firstOnBoard >= 0);
    QVERIFY(at < firstOnBoard);
}

void tst_CdcAcm::opensWithEachParity_data()
{
    addOpenColumns();
    QTest::newRow("115200 8N1") << AskedLine {} << 0;
    addParityRows();
}

void tst_CdcAcm::opensWithEachParity() { checkOpensAsRow(ports.port); }

void tst_CdcAcm::flashesThroughTheWindow_data() { addReplyShapeRows(); }

void tst_CdcAcm::flashesThroughTheWindow()
{
    QFETCH(BootSim::Hook, replies);
    WindowRig rig(ports.port, std::make_unique<DeviceEnd>(ports.farEnd));
    flashThroughWindow(rig, replies);
}

void tst_CdcAcm::closeReturnsAtOnceWithOutputNotTaken_data()
{
    QTest::addColumn<bool>("gadgetOpen"); // the gadget's side open and never read, or not open
    QTest::addColumn<bool>("writeWaiting"); // a write waits for room while close() runs

    QTest::newRow("gadget side not open") << false << false;
    QTest::newRow("gadget side not open, a write waiting") << false << true;
    QTest::newRow("gadget side never read") << true << false;
    QTest::newRow("gadget side never read, a write waiting") << true << true;
}

// The serial layer writes frames until the device takes no more; the write
// that finds no room is refused after its time-out, and close() returns
// within a second, also while a write still waits. The closing wait stays as
// it was.
void tst_CdcAcm::closeReturnsAtOnceWithOutputNotTaken()
{
    QFETCH(bool, gadgetOpen);
    QFETCH(bool, writeWaiting);

    std::optional<UnreadGadget> gadget;
    if (gadgetOpen)
        gadget.emplace(ports.farEnd);
    const DefaultClosingWait closingWait(ports.port);
    QVERIFY(closingWait.set());
    CSerialPort line;
    initPort(line, ports.port);
    QElapsedTimer step;
    step.start();
    QVERIFY(line.open());
    const qint64 openMs = step.restart();
    const int closingWaitOpen = driverSerial(ports.port).closingWait;

    const std::vector<unsigned char> frame(kFrameSize, 'x');
    std::size_t taken = 0;
    qint64 refusedMs = -1;
    while (refusedMs < 0 && taken < kFillLimit
           && std::chrono::milliseconds(step.elapsed()) < kFillTime) {
        QElapsedTimer writing;
        writing.start();
        if (line.writeData(frame.data(), int(frame.size())) < 0)
            refusedMs = writing.elapsed();
        else
            taken += frame.size();
    }
    const qint64 fillMs = step.restart();
    QVERIFY2(refusedMs >= 0, "the device took everything");
    QCOMPARE(line.getLastError(), int(ErrorWriteFailed));

    std::optional<WaitingWrite> waiting;
    if (writeWaiting) {
        waiting.emplace(line);
        QTRY_VERIFY2_WITH_TIMEOUT(
            waiting->waiting(),
            qPrintable(QString("the write returned %1 without waiting").arg(waiting->result())),
            2000);
    }
    step.restart();
    line.close();
    const qint64 closeMs = step.elapsed();
    if (waiting)
        QTRY_VERIFY_WITH_TIMEOUT(waiting->result() != ErrorUnknown, 2000);
    const int closingWaitAfter = driverSerial(ports.port).closingWait;
    qInfo("open %lld ms; %zu bytes taken, then a write refused after %lld ms (%lld ms in all); "
          "close %lld ms",
          openMs, taken, refusedMs, fillMs, closeMs);

    QVERIFY2(refusedMs >= CSerialPort::kWriteTimeoutMs
                 && refusedMs <= CSerialPort::kWriteTimeoutMs + kRefusedSlackMs,
             qPrintable(QString("refused after %1 ms").arg(refusedMs)));
    QVERIFY2(closeMs <= kCloseLimitMs, qPrintable(QString("close took %1 ms").arg(closeMs)));
    if (waiting)
        QCOMPARE(waiting->result(), int(ErrorNotOpen));
    QCOMPARE(closingWaitOpen, int(kDriverClosingWait));
    QCOMPARE(closingWaitAfter, int(kDriverClosingWait));
}

// The same close for an ordinary user, whom the driver would not let change
// the closing wait; the rows above run as root.
void tst_CdcAcm::closeReturnsAtOnceForAnOrdinaryUser()
{
    const NodeOpenToAll node(ports.port);
    QVERIFY(node.open());
    const DefaultClosingWait closingWait(ports.port);
    QVERIFY(closingWait.set());
    int figures[2] = { -1, -1 };
    QCOMPARE(::pipe2(figures, O_CLOEXEC), 0);
    const int status = asOrdinaryUser(
        [&] {
            CSerialPort line;
            initPort(line, ports.port);
            if (!line.open())
                return 1;
            const std::vector<unsigned char> frame(kFrameSize, 'x');
            std::size_t taken = 0;
            while (taken < kFillLimit && line.writeData(frame.data(), int(frame.size())) >= 0)
                taken += frame.size();
            QElapsedTimer closing;
            closing.start();
            line.close();
            const qint64 closeMs = closing.elapsed();
            const std::string said = std::to_string(taken) + " " + std::to_string(closeMs);
            return ::write(figures[1], said.data(), said.size()) == ssize_t(said.size()) ? 0 : 2;
        },
        kOrdinaryUserLimit);
    ::close(figures[1]);
    char said[64] {};
    const ssize_t n = ::read(figures[0], said, sizeof said - 1);
    ::close(figures[0]);
    QVERIFY2(status == 0,
             qPrintable(QString("the ordinary user's run ended with %1 (-1: killed after %2 s)")
                            .arg(status)
                            .arg(kOrdinaryUserLimit.count())));
    std::size_t taken = 0;
    qint64 closeMs = -1;
    QVERIFY(n > 0 && std::sscanf(said, "%zu %lld", &taken, &closeMs) == 2);
    qInfo("as an ordinary user: %zu bytes taken, then a write refused; close %lld ms", taken,
          closeMs);
    QVERIFY2(closeMs <= kCloseLimitMs, qPrintable(QString("close took %1 ms").arg(closeMs)));
}

// The window's own write, on its thread, to a device that takes nothing: the
// run ends as a refused write once the write's time-out has passed, and the
// port then closes at once with the output still there. The gadget's side is
// not open, so that it takes nothing at all: open and never read, it still
// empties a transfer now and then, which a small request may slip into.
void tst_CdcAcm::refusedWriteEndsTheRunAndClosePortReturnsAtOnce()
{
    const DefaultClosingWait closingWait(ports.port);
    QVERIFY(closingWait.set());
    WindowRig rig;
    QVERIFY(openWithImage(rig, ports.port));
    const std::size_t taken = fillOutput(ports.port);
    QVERIFY2(taken > 0, "the device took everything");

    QElapsedTimer step;
    step.start();
    rig.click("pushButtonSend"); // returns once the boot-mode request is given up
    const qint64 refusedMs = step.restart();
    QTRY_COMPARE(actionText(rig), kRefusedText);
    QTRY_VERIFY(rig.buttonsEnabled(true));
    QVERIFY(!buffer.held());
    step.restart();
    rig.click("pushButtonOpen");
    const qint64 closeMs = step.elapsed();
    qInfo("%zu bytes taken; the boot-mode request refused after %lld ms; Close Port %lld ms", taken,
          refusedMs, closeMs);

    QCOMPARE(rig.child<QPushButton>("pushButtonOpen")->text(), QString("Open Port"));
    QVERIFY2(refusedMs >= CSerialPort::kWriteTimeoutMs
                 && refusedMs <= CSerialPort::kWriteTimeoutMs + kRefusedSlackMs,
             qPrintable(QString("refused after %1 ms").arg(refusedMs)));
    QVERIFY2(closeMs <= kCloseLimitMs, qPrintable(QString("Close Port took %1 ms").arg(closeMs)));
}

// The chip answers the boot-mode request but takes nothing more (the gadget's
// side is not open, as above), so block 1 waits for room on the reading
// thread. The run keeps the buttons, Close Port among them, disabled; closing
// the window cuts the wait short and returns at once.
void tst_CdcAcm::closingTheWindowWhileABlockWaitsReturnsAtOnce()
{
    const DefaultClosingWait closingWait(ports.port);
    QVERIFY(closingWait.set());
    WindowRig rig;
    QVERIFY(openWithImage(rig, ports.port));
    rig.click("pushButtonSend");
    QTRY_COMPARE(actionText(rig), QString("Requesting boot mode..."));
    const std::size_t taken = fillOutput(ports.port);
    QVERIFY2(taken > 0, "the device took everything");
    QVERIFY(answerOn(ports.port, BootSim::ack(0x32)));
    // Announced after the pause that follows the answer, as block 1 goes out.
    QTRY_COMPARE_WITH_TIMEOUT(actionText(rig), QString("Bootloader ready to receive..."), 5000);
    QVERIFY2(buffer.held(), "the run ended before the close");

    QElapsedTimer closing;
    closing.start();
    rig.closeWindow();
    const qint64 closeMs = closing.elapsed();
    qInfo("%zu bytes taken; the window closed in %lld ms with block 1 waiting", taken, closeMs);
    QVERIFY2(closeMs <= kCloseLimitMs, qPrintable(QString("%1 ms").arg(closeMs)));
    QVERIFY(!buffer.held());
}

void tst_CdcAcm::gadgetDisconnectMidFlashClosesThePort()
{
    WindowRig rig(ports.port, std::make_unique<DeviceEnd>(ports.farEnd));
    loseLineMidFlash(rig, disconnectGadget);
    if (!QTest::currentTestFailed())
        QVERIFY(waitForNode(ports.port, false, kGone));
}

QTEST_MAIN(tst_CdcAcm)
#include "tst_cdcacm.moc"
