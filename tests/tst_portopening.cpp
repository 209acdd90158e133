/*
 * Drives a serial port over a pseudo-terminal and checks what open, close and init return and
 * leave behind. The port, the pty and the receiver come from SerialFixture; init and cleanup wrap
 * each test and each data row in setUp and tearDown. Failures are judged by return value, last
 * error and its text, leaks by thread and descriptor counts taken before and after. For exclusive
 * use, a forked child plays the other user.
 */
#include "serialfixture.h"
#include "serialporterror.h"
#include "speedrequests.h"

#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Opens path in a child process as an unprivileged user (root passes
// TIOCEXCL); returns 0 if it could, the errno if not, -1 if the child could
// not drop its privileges here.
int openAsOtherUser(const std::string &path)
{
    constexpr uid_t kNobody = 65534;
    // An exit status keeps eight bits, and the child also uses it for the errno, so this mark has
    // to stay below 256 and clear of the errno values an open can give. EBUSY, 16 on Linux, comes
    // back as 16.
    constexpr int kCannotDrop = 250;
    const pid_t child = fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        // The group goes first: once setuid has given up root, setgid would be refused. A run that
        // is not root skips both calls and opens path as the user it already is.
        if (geteuid() == 0 && (setgid(kNobody) != 0 || setuid(kNobody) != 0))
            _exit(kCannotDrop);
        const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        // _exit skips the exit handlers and buffered output inherited from the test process, and
        // the child's end closes fd.
        _exit(fd >= 0 ? 0 : errno);
    }
    int status = 0;
    waitpid(child, &status, 0);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : kCannotDrop;
    return code == kCannotDrop ? -1 : code;
}

} // namespace

// Opening and closing: opens refused and what they leave, the last error,
// opening twice, reopening, exclusive use, and bytes left from an earlier
// connection.
class tst_PortOpening : public QObject, public SerialFixture
{
    Q_OBJECT

private slots:
    void initTestCase() { startHelperThreads(); }
    void init() { setUp(); }
    void cleanup() { tearDown(); }

    void refusedOpenLeavesPortClosed_data();
    void refusedOpenLeavesPortClosed();
    void successfulOpenKeepsLastError();
    void openTwiceFailsWithAlreadyOpen();
    void readAndWriteNeedAnOpenPort();
    void initDropsBytesLeftFromEarlierConnection();
    void reopensAfterClose();
    void exclusiveUseKeepsOthersOutUntilClose();
};

void tst_PortOpening::refusedOpenLeavesPortClosed_data()
{
    QTest::addColumn<QString>("device");
    QTest::addColumn<int>("baud");
    QTest::addColumn<int>("parity");
    QTest::addColumn<int>("stopBits");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");

    QTest::newRow("Mark parity") << "pty" << 115200 << 3 << 0 << 5 << "invalid param error";
    QTest::newRow("Space parity, driver without mark/space parity")
        << "pty without mark/space" << 115200 << 4 << 0 << 5 << "invalid param error";
    // The 1 in the stop bits column is the enum's one and a half, not one stop bit; the other rows
    // pass 0.
    QTest::newRow("1.5 stop bits") << "pty" << 115200 << 0 << 1 << 5 << "invalid param error";
    QTest::newRow("custom speed refused by the driver")
        << "pty refusing custom speeds" << 14400 << 0 << 0 << 5 << "invalid param error";
    QTest::newRow("baud 0") << "pty" << 0 << 0 << 0 << 5 << "invalid param error";
    QTest::newRow("missing device") << "missing" << 115200 << 0 << 0 << 12 << "not exist error";
    QTest::newRow("regular file") << "file" << 115200 << 0 << 0 << 5 << "invalid param error";
    QTest::newRow("directory") << "directory" << 115200 << 0 << 0 << 15 << "open failed error";
}

void tst_PortOpening::refusedOpenLeavesPortClosed()
{
    QFETCH(QString, device);
    QFETCH(int, baud);
    QFETCH(int, parity);
    QFETCH(int, stopBits);
    QFETCH(int, code);
    QFETCH(QString, message);

    QTemporaryDir dir;
    std::string name = pty->slaveName();
    if (device == "missing")
        name = dir.filePath("ttyUSB9").toStdString();
    if (device == "directory")
        name = dir.path().toStdString();
    if (device == "file") {
        name = dir.filePath("firmware.bin").toStdString();
        // close(-1) fails too, so this one check covers both creating the file and closing it.
        QVERIFY(close(::open(name.c_str(), O_CREAT | O_WRONLY, 0644)) == 0);
    }
    std::optional<DriverWithoutMarkSpace> driver;
    if (device == "pty without mark/space")
        driver.emplace();
    std::optional<SpeedRequests> speeds;
    if (device == "pty refusing custom speeds")
        speeds.emplace(EINVAL);
    // Counted once the file and the driver objects are in place, so only setUpPort and open can
    // change the numbers compared at the end.
    const int threads = threadCount();
    const int fds = openFdCount();

    setUpPort(name, baud, Parity(parity), StopBits(stopBits), 0);
    QVERIFY(!port->open());

    QCOMPARE(port->getLastError(), code);
    QCOMPARE(QString(port->getLastErrorMsg()), message);
    const char *text = nullptr;
    QCOMPARE(port->getLastError(&text), code);
    QCOMPARE(QString(text), message);
    QVERIFY(!port->isOpen());
    // The close's own thread is joined, but can stay listed for a moment.
    QTRY_COMPARE(threadCount(), threads);
    QCOMPARE(openFdCount(), fds);
}

void tst_PortOpening::successfulOpenKeepsLastError()
{
    setUpPort("/dev/kz73c-not-there", 115200, ParityNone, StopOne, 0);
    QVERIFY(!port->open());
    QCOMPARE(port->getLastError(), int(ErrorNotExist));

    QVERIFY(openPort());
    // A successful open leaves the old code standing, so callers must go by what open returns, not
    // by getLastError.
    QCOMPARE(port->getLastError(), int(ErrorNotExist));
}

void tst_PortOpening::openTwiceFailsWithAlreadyOpen()
{
    QVERIFY(openPort());
    // The first open's threads are already in this count; the refused second open must add none.
    const int threads = threadCount();

    QVERIFY(!port->open());
    QCOMPARE(port->getLastError(), int(ErrorAlreadyOpen));
    QCOMPARE(QString(port->getLastErrorMsg()), QString("already open error"));
    QVERIFY(port->isOpen());
    QCOMPARE(threadCount(), threads);
    QVERIFY(exchangesBytes());
}

void tst_PortOpening::readAndWriteNeedAnOpenPort()
{
    unsigned char byte = 0x55;
    QCOMPARE(port->readData(&byte, 1), -1);
    QCOMPARE(port->getLastError(), int(ErrorNotOpen));
    port->init("", 0, ParityNone, DataBits8, StopOne, FlowNone, 0);
    QCOMPARE(port->writeData(&byte, 1), -1);
    QCOMPARE(port->getLastError(), int(ErrorNotOpen));

    QVERIFY(openPort());
    port->close();
    QVERIFY(!port->isOpen());
    QCOMPARE(port->writeData(&byte, 1), -1);
    QCOMPARE(QString(port->getLastErrorMsg()), QString("not open error"));
    QVERIFY(pty->drain().empty());
}

void tst_PortOpening::initDropsBytesLeftFromEarlierConnection()
{
    // This handler takes nothing, so the five bytes of "stale" stay in the port's own buffer. The
    // text written after close goes into the line instead, which leaves the next open both kinds
    // of leftover to drop.
    receiver->onEvent = [](unsigned int) {};
    QVERIFY(openPort());
    pty->write("stale");
    QTRY_COMPARE(receiver->lastWaiting(), 5u);
    port->close();
    pty->write("queued while closed");

    receiver->onEvent = nullptr;
    QVERIFY(openPort());
    unsigned char left[64];
    // 0 and not -1: the port is open, with nothing to read.
    QCOMPARE(port->readData(left, sizeof left), 0);
    pty->write("fresh");
    QTRY_COMPARE(receiver->received(), QByteArray("fresh"));
}

void tst_PortOpening::reopensAfterClose()
{
    QVERIFY(openPort());
    QVERIFY(exchangesBytes());
    port->close();

    // Opened again without another setUpPort, so the parameters have to outlast the close.
    QVERIFY(port->open());
    QVERIFY(port->isOpen());
    QVERIFY(exchangesBytes());
}

void tst_PortOpening::exclusiveUseKeepsOthersOutUntilClose()
{
    // The pts node belongs to root; let the other user past the file mode so
    // only the exclusive flag can keep it out.
    QCOMPARE(chmod(pty->slaveName().c_str(), 0666), 0);
    // Tried before the port is open: if the other user cannot get in even now, a later refusal
    // would prove nothing, so the test is skipped.
    if (openAsOtherUser(pty->slaveName()) != 0)
        QSKIP("no unprivileged user can open the pty here");
    QVERIFY(openPort());

    const int whileOpen = openAsOtherUser(pty->slaveName());
    port->close();
    const int afterClose = openAsOtherUser(pty->slaveName());

    QCOMPARE(whileOpen, EBUSY);
    QCOMPARE(afterClose, 0);
}

QTEST_APPLESS_MAIN(tst_PortOpening)
#include "tst_portopening.moc"
