#include "customspeed.h"
#include "serialfixture.h"
#include "serialporterror.h"
#include "speedrequests.h"

#include <QTest>

#include <optional>
#include <termios.h>
#include <vector>

namespace {

std::vector<unsigned char> everyByteValue()
{
    std::vector<unsigned char> all(256);
    // The counter is an int because an unsigned char would wrap from 255 to 0 and never reach 256.
    for (int i = 0; i < 256; ++i)
        all[i] = static_cast<unsigned char>(i);
    return all;
}

// A fresh terminal's defaults: echo, line editing, signals, CR/NL and XON/XOFF
// handling, stripping of bit 8. Each of them eats or changes bytes.
void makeCooked(int fd)
{
    termios tio {};
    // The flags are added to the current settings, so speed and character size stay as they were.
    tcgetattr(fd, &tio);
    tio.c_iflag |= BRKINT | ICRNL | INLCR | ISTRIP | IXON | IXOFF;
    tio.c_oflag |= OPOST | ONLCR;
    tio.c_lflag |= ECHO | ECHOE | ECHOK | ICANON | ISIG | IEXTEN;
    tcsetattr(fd, TCSANOW, &tio);
}

} // namespace

// The line and its settings: bytes both ways, speeds, parity and stop bits,
// rates outside the list, and the texts of the error codes.
class tst_SerialLine : public QObject, public SerialFixture
{
    Q_OBJECT

private slots:
    // Qt Test calls this once, but init() and cleanup() around every data row, so no row inherits
    // an open port or unread bytes from the one before.
    void initTestCase() { startHelperThreads(); }
    void init() { setUp(); }
    void cleanup() { tearDown(); }

    void textsMatchErrorCodes_data();
    void textsMatchErrorCodes();
    void passesEveryByteValueBothWays();
    void keepsSpeedStopBitsAndParity_data();
    void keepsSpeedStopBitsAndParity();
    void asksTheDriverForARateOutsideTheListByNumber_data();
    void asksTheDriverForARateOutsideTheListByNumber();
};

void tst_SerialLine::textsMatchErrorCodes_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");

    QTest::newRow("-1") << -1 << "unknown error";
    QTest::newRow("0") << 0 << "success";
    QTest::newRow("1") << 1 << "general error";
    QTest::newRow("2") << 2 << "not implemented error";
    QTest::newRow("3, spelled as the window shows it") << 3 << "innet error";
    QTest::newRow("4") << 4 << "null pointer error";
    QTest::newRow("5") << 5 << "invalid param error";
    QTest::newRow("6") << 6 << "access denied error";
    QTest::newRow("7") << 7 << "out of memory error";
    QTest::newRow("8") << 8 << "timeout error";
    QTest::newRow("9") << 9 << "not init error";
    QTest::newRow("10") << 10 << "init failed error";
    QTest::newRow("11") << 11 << "already exist error";
    QTest::newRow("12") << 12 << "not exist error";
    QTest::newRow("13") << 13 << "already open error";
    QTest::newRow("14") << 14 << "not open error";
    QTest::newRow("15") << 15 << "open failed error";
    QTest::newRow("16") << 16 << "close failed error";
    QTest::newRow("17") << 17 << "write failed error";
    QTest::newRow("18") << 18 << "read failed error";
    // 19 and -2 lie directly outside the known range of -1 to 18, so a bounds check that is off by
    // one shows here.
    QTest::newRow("19, undefined") << 19 << "undefined error code";
    QTest::newRow("-2, undefined") << -2 << "undefined error code";
    QTest::newRow("1000, undefined") << 1000 << "undefined error code";
}

void tst_SerialLine::textsMatchErrorCodes()
{
    QFETCH(int, code);
    QFETCH(QString, text);

    QCOMPARE(QString(serialPortErrorText(code)), text);
}

void tst_SerialLine::passesEveryByteValueBothWays()
{
    // Done before the open, so the bytes survive only if opening the port turns these modes off.
    // With ISTRIP left on, 0x80 would arrive as 0x00; with IXON, 0x11 and 0x13 would be swallowed.
    makeCooked(pty->masterFd());
    QVERIFY(openPort());
    const std::vector<unsigned char> all = everyByteValue();

    pty->write(all);
    QTRY_COMPARE(receiver->received(), bytes(all));

    QCOMPARE(port->writeData(all.data(), int(all.size())), int(all.size()));
    QCOMPARE(bytes(pty->read(all.size())), bytes(all));
    // The read above asks for exactly 256 bytes, so surplus output behind them would otherwise go
    // unnoticed.
    QVERIFY(pty->drain().empty());
}

void tst_SerialLine::keepsSpeedStopBitsAndParity_data()
{
    QTest::addColumn<int>("baud");
    // This and the parity are plain numbers that the test casts to the port's enums: 2 stands for
    // two stop bits here, and for even in the parity column.
    QTest::addColumn<int>("stopBits");
    QTest::addColumn<int>("parity");
    QTest::addColumn<bool>("withoutMarkSpace"); // the driver drops CMSPAR
    // Whether CMSPAR must be set on the line after the open.
    QTest::addColumn<bool>("constantBit");

    QTest::newRow("300, 1 stop bit") << 300 << 0 << 0 << false << false;
    QTest::newRow("9600, 2 stop bits") << 9600 << 2 << 0 << false << false;
    QTest::newRow("14400 custom, 1 stop bit") << 14400 << 0 << 0 << false << false;
    QTest::newRow("56000 custom, 2 stop bits") << 56000 << 2 << 0 << false << false;
    QTest::newRow("115200, 1 stop bit") << 115200 << 0 << 0 << false << false;
    // A pty keeps CMSPAR, though it clears PARENB whatever the parity.
    QTest::newRow("9600, Space parity") << 9600 << 0 << 4 << false << true;
    QTest::newRow("9600, Even parity") << 9600 << 0 << 2 << false << false;
    // Even parity does not need CMSPAR, so a driver that drops the flag must not make the open
    // fail.
    QTest::newRow("9600, Even parity, driver without mark/space parity")
        << 9600 << 0 << 2 << true << false;
}

void tst_SerialLine::keepsSpeedStopBitsAndParity()
{
    QFETCH(int, baud);
    QFETCH(int, stopBits);
    QFETCH(int, parity);
    QFETCH(bool, withoutMarkSpace);
    QFETCH(bool, constantBit);

    std::optional<DriverWithoutMarkSpace> driver;
    if (withoutMarkSpace)
        driver.emplace();
    QVERIFY(openPort(baud, Parity(parity), StopBits(stopBits)));

    // Termios requests on a pty master act on the slave's settings.
    QCOMPARE(lineSpeed(pty->masterFd()), baud);
    termios tio {};
    QCOMPARE(tcgetattr(pty->masterFd(), &tio), 0);
    QCOMPARE(bool(tio.c_cflag & CSTOPB), stopBits == StopTwo);
    QCOMPARE(bool(tio.c_cflag & CMSPAR), constantBit);
    // PARODD selects odd parity, or mark parity when CMSPAR is set. No row asks for either, so it
    // must be clear throughout.
    QVERIFY(!(tio.c_cflag & PARODD));
    QVERIFY(exchangesBytes());
}

void tst_SerialLine::asksTheDriverForARateOutsideTheListByNumber_data()
{
    QTest::addColumn<int>("baud");
    QTest::addColumn<bool>("byNumber");

    QTest::newRow("14400") << 14400 << true;
    QTest::newRow("56000") << 56000 << true;
    QTest::newRow("250000") << 250000 << true;
    // tcsetattr() sets it, with nothing asked beside.
    QTest::newRow("115200, in the list") << 115200 << false;
}

void tst_SerialLine::asksTheDriverForARateOutsideTheListByNumber()
{
    QFETCH(int, baud);
    QFETCH(bool, byNumber);
    // Made before the open so that it sees the requests the open causes.
    const SpeedRequests driver;

    QVERIFY(openPort(baud));

    const std::vector<SpeedRequests::Asked> asked = driver.asked();
    // The bool becomes the expected count: 14400 needs exactly one request, while 115200 needs
    // none and skips the loop.
    QCOMPARE(asked.size(), std::size_t(byNumber));
    for (const SpeedRequests::Asked &request : asked) {
        QVERIFY(request.byNumber);
        QCOMPARE(request.inputRate, unsigned(baud));
        QCOMPARE(request.outputRate, unsigned(baud));
    }
    // Asking is not enough: the rate must also be in force on the line, whichever way it was set.
    QCOMPARE(lineSpeed(pty->masterFd()), baud);
    QVERIFY(exchangesBytes());
}

// Runs the tests without creating an application object. The moc include after it is needed
// because the Q_OBJECT class is defined in a source file, not a header.
QTEST_APPLESS_MAIN(tst_SerialLine)
#include "tst_serialline.moc"
