#include "seamhook.h"
#include "serialdriver.h"
#include "serialfixture.h"
#include "serialporterror.h"

#include <QTest>

#include <cerrno>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <vector>

namespace {

// No new descriptor can be made for as long as this lives: the limit is put
// at the lowest free number.
class NoSpareDescriptors
{
public:
    NoSpareDescriptors()
    {
        int lowestFree = 0;
        while (fcntl(lowestFree, F_GETFD) >= 0)
            ++lowestFree;
        getrlimit(RLIMIT_NOFILE, &m_saved);
        rlimit none = m_saved;
        none.rlim_cur = rlim_t(lowestFree);
        m_set = setrlimit(RLIMIT_NOFILE, &none) == 0;
    }
    ~NoSpareDescriptors()
    {
        if (m_set)
            setrlimit(RLIMIT_NOFILE, &m_saved);
    }
    NoSpareDescriptors(const NoSpareDescriptors &) = delete;
    NoSpareDescriptors &operator=(const NoSpareDescriptors &) = delete;

    bool set() const { return m_set; }

private:
    rlimit m_saved {};
    bool m_set = false;
};

// A USB-serial driver's side of TIOCGSERIAL, TIOCSSERIAL and TIOCOUTQ, put in
// place of the real requests for one test. Each serial request may be
// refused with an errno.
class FakeSerialDriver
{
public:
    serial_struct serial {};
    int getError = 0;
    int setError = 0;
    // For a TIOCSSERIAL that changes the closing wait, as drivers answer a
    // user without CAP_SYS_ADMIN.
    int closingWaitError = 0;
    int queued = 0; // output the driver holds, for TIOCOUTQ
    int writes = 0; // every TIOCSSERIAL, refused or not
    int closingWaitChanges = 0; // every TIOCSSERIAL asking for another closing wait
    std::vector<int> flagsTaken; // the flags of each TIOCSSERIAL taken

    FakeSerialDriver() { s_current = this; }
    ~FakeSerialDriver() { s_current = nullptr; }

private:
    static int handle(int, unsigned long request, void *arg)
    {
        FakeSerialDriver &d = *s_current;
        if (request == TIOCOUTQ) {
            *static_cast<int *>(arg) = d.queued;
            return 0;
        }
        auto *given = static_cast<serial_struct *>(arg);
        int error = ENOTTY;
        if (request == TIOCGSERIAL) {
            error = d.getError;
        } else if (request == TIOCSSERIAL) {
            ++d.writes;
            const bool newClosingWait = given->closing_wait != d.serial.closing_wait;
            d.closingWaitChanges += newClosingWait;
            error = d.setError;
            if (error == 0 && newClosingWait)
                error = d.closingWaitError;
        }
        if (error != 0) {
            errno = error;
            return -1;
        }
        if (request == TIOCGSERIAL) {
            *given = d.serial;
        } else {
            d.serial = *given;
            d.flagsTaken.push_back(given->flags);
        }
        return 0;
    }

    static inline FakeSerialDriver *s_current = nullptr;
    const SeamHook<DriverIoctl> m_hook { serialDriverIoctl, handle };
};

// Flags a driver might hold, none of them ASYNC_LOW_LATENCY.
constexpr int kDriverFlags = ASYNC_SKIP_TEST | ASYNC_SPD_HI;
constexpr unsigned short kClosingWait = 3000;

// Passes the driver requests on to the device and notes what each gave.
class DriverRequestLog
{
public:
    struct Request
    {
        unsigned long request;
        int result;
        int error;
    };
    static inline std::vector<Request> requests;

    DriverRequestLog() { requests.clear(); }

private:
    static int forward(int fd, unsigned long request, void *arg)
    {
        const int result = SeamHook<DriverIoctl>::original()(fd, request, arg);
        requests.push_back({ request, result, result < 0 ? errno : 0 });
        return result;
    }

    const SeamHook<DriverIoctl> m_hook { serialDriverIoctl, forward };
};

// How a connection ends.
enum class Ending { Close, Destroyed, LineLostThenClose, ReaderCannotStart };

} // namespace

Q_DECLARE_METATYPE(Ending)

// Driver requests: low latency asked for and put back, requests refused,
// and a pty that has no serial driver behind it.
class tst_DriverRequests : public QObject, public SerialFixture
{
    Q_OBJECT

private slots:
    void initTestCase() { startHelperThreads(); }
    void init() { setUp(); }
    void cleanup() { tearDown(); }

    void ptyRefusesDriverRequestsAndPortWorksAsBefore();
    void asksForLowLatencyUntilReleaseAndLeavesTheClosingWait_data();
    void asksForLowLatencyUntilReleaseAndLeavesTheClosingWait();
    void refusedDriverRequestsAreHarmless_data();
    void refusedDriverRequestsAreHarmless();

private:
    void remakePortWithoutSpareDescriptors();
    void end(Ending ending);
};

void tst_DriverRequests::ptyRefusesDriverRequestsAndPortWorksAsBefore()
{
    const int errorBefore = port->getLastError();
    DriverRequestLog log;

    QVERIFY(openPort());
    QVERIFY(exchangesBytes());
    port->close();

    QVERIFY(!port->isOpen());
    QCOMPARE(port->getLastError(), errorBefore);
    // A pty has no serial driver behind it: each request is asked and refused,
    // so nothing is set and nothing put back.
    QVERIFY(!log.requests.empty());
    for (const DriverRequestLog::Request &request : log.requests) {
        QCOMPARE(request.request, static_cast<unsigned long>(TIOCGSERIAL));
        QCOMPARE(request.result, -1);
        QVERIFY(request.error == ENOTTY || request.error == EINVAL);
    }
    QVERIFY(port->open());
    QVERIFY(exchangesBytes());
}

void tst_DriverRequests::asksForLowLatencyUntilReleaseAndLeavesTheClosingWait_data()
{
    QTest::addColumn<Ending>("ending");
    QTest::addColumn<int>("queuedAtClose");

    QTest::newRow("close()") << Ending::Close << 0;
    QTest::newRow("port destroyed while open") << Ending::Destroyed << 0;
    QTest::newRow("output the device has not taken") << Ending::Close << 4240;
    // The window closes the port once the reading thread has reported it.
    QTest::newRow("line lost, then close()") << Ending::LineLostThenClose << 0;
    QTest::newRow("reading thread cannot start") << Ending::ReaderCannotStart << 0;
}

// Whatever the driver was asked for, it holds as it was before the open once
// the port has let go of it; the closing wait it is never asked to change.
void tst_DriverRequests::asksForLowLatencyUntilReleaseAndLeavesTheClosingWait()
{
    QFETCH(Ending, ending);
    QFETCH(int, queuedAtClose);
    FakeSerialDriver driver;
    driver.serial.flags = kDriverFlags;
    driver.serial.closing_wait = kClosingWait;

    if (ending == Ending::ReaderCannotStart) {
        remakePortWithoutSpareDescriptors();
        QVERIFY(!openPort());
        QCOMPARE(port->getLastError(), int(ErrorInner));
    } else {
        QVERIFY(openPort());
        QCOMPARE(driver.serial.flags, kDriverFlags | ASYNC_LOW_LATENCY);
        QCOMPARE(driver.serial.closing_wait, kClosingWait);
        QVERIFY(exchangesBytes());
        driver.queued = queuedAtClose;
        end(ending);
    }

    const std::vector<int> taken { kDriverFlags | int(ASYNC_LOW_LATENCY), kDriverFlags };
    QCOMPARE(driver.flagsTaken, taken);
    QCOMPARE(driver.closingWaitChanges, 0);
    QCOMPARE(driver.serial.flags, kDriverFlags);
    QCOMPARE(driver.serial.closing_wait, kClosingWait);
}

// The port again, made while no descriptor is to be had: it has no wake-up
// pipe, without which its reading thread cannot start.
void tst_DriverRequests::remakePortWithoutSpareDescriptors()
{
    port.reset();
    {
        const NoSpareDescriptors none;
        QVERIFY(none.set());
        port = std::make_unique<CSerialPort>();
    }
    receiver->attach(port.get());
}

void tst_DriverRequests::end(Ending ending)
{
    switch (ending) {
    case Ending::Destroyed:
        port.reset();
        return;
    case Ending::LineLostThenClose:
        pty->closeMaster();
        QTRY_COMPARE(receiver->losses().size(), std::size_t(1));
        break;
    default:
        break;
    }
    port->close();
}

void tst_DriverRequests::refusedDriverRequestsAreHarmless_data()
{
    QTest::addColumn<int>("flags");
    QTest::addColumn<unsigned short>("closingWait");
    QTest::addColumn<int>("getError");
    QTest::addColumn<int>("setError");
    QTest::addColumn<int>("closingWaitError");
    QTest::addColumn<int>("flagsWhileOpen");
    QTest::addColumn<int>("writes");

    const int lowLatency = kDriverFlags | int(ASYNC_LOW_LATENCY);
    QTest::newRow("no TIOCGSERIAL (ENOTTY)")
        << kDriverFlags << kClosingWait << ENOTTY << 0 << 0 << kDriverFlags << 0;
    QTest::newRow("no TIOCSSERIAL (ENOTTY)")
        << kDriverFlags << kClosingWait << 0 << ENOTTY << 0 << kDriverFlags << 1;
    QTest::newRow("TIOCSSERIAL refused (EINVAL)")
        << kDriverFlags << kClosingWait << 0 << EINVAL << 0 << kDriverFlags << 1;
    QTest::newRow("TIOCSSERIAL denied (EPERM)")
        << kDriverFlags << kClosingWait << 0 << EPERM << 0 << kDriverFlags << 1;
    // Low latency is set and put back in requests that keep the closing wait.
    QTest::newRow("closing wait denied (EPERM), as to an ordinary user")
        << kDriverFlags << kClosingWait << 0 << 0 << EPERM << lowLatency << 2;
    QTest::newRow("already low latency and no closing wait, nothing to ask")
        << lowLatency << static_cast<unsigned short>(ASYNC_CLOSING_WAIT_NONE) << 0 << 0 << 0
        << lowLatency << 0;
}

void tst_DriverRequests::refusedDriverRequestsAreHarmless()
{
    QFETCH(int, flags);
    QFETCH(unsigned short, closingWait);
    QFETCH(int, getError);
    QFETCH(int, setError);
    QFETCH(int, closingWaitError);
    QFETCH(int, flagsWhileOpen);
    QFETCH(int, writes);
    FakeSerialDriver driver;
    driver.serial.flags = flags;
    driver.serial.closing_wait = closingWait;
    driver.getError = getError;
    driver.setError = setError;
    driver.closingWaitError = closingWaitError;
    const int errorBefore = port->getLastError();

    QVERIFY(openPort());
    QVERIFY(port->isOpen());
    QCOMPARE(port->getLastError(), errorBefore);
    QCOMPARE(driver.serial.flags, flagsWhileOpen);
    QCOMPARE(driver.serial.closing_wait, closingWait);
    QVERIFY(exchangesBytes());
    port->close();

    QCOMPARE(driver.serial.flags, flags);
    QCOMPARE(driver.serial.closing_wait, closingWait);
    QCOMPARE(driver.closingWaitChanges, 0);
    // Only what was changed is put back.
    QCOMPARE(driver.writes, writes);
    QCOMPARE(port->getLastError(), errorBefore);
}

QTEST_APPLESS_MAIN(tst_DriverRequests)
#include "tst_driverrequests.moc"
