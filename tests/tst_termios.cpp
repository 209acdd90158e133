#include "linesettings.h"

#include <QTest>

// The termios the port builds before applying it. A pty forces 8 data bits
// and no parity whatever it is asked, so these are checked here rather than
// on a line.
class tst_Termios : public QObject
{
    Q_OBJECT

private slots:
    void translatesLineSettings_data();
    void translatesLineSettings();
    void refusesWhatTheLineCannotDo_data();
    void refusesWhatTheLineCannotDo();
    void rawModeClearsTranslatingFlags();

private:
    static termios startingPoint(bool flagsSet);
};

namespace {

constexpr speed_t kUntouchedSpeed = B1200;

} // namespace

// Every flag the translation sets or clears, all set or all clear, so a
// flag left alone shows in one of the two.
termios tst_Termios::startingPoint(bool flagsSet)
{
    termios tio {};
    if (flagsSet) {
        tio.c_cflag = CS5 | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;
        tio.c_iflag = IXON | IXOFF | INPCK;
    }
    cfsetispeed(&tio, kUntouchedSpeed);
    cfsetospeed(&tio, kUntouchedSpeed);
    return tio;
}

void tst_Termios::translatesLineSettings_data()
{
    QTest::addColumn<int>("baud");
    QTest::addColumn<int>("parity");
    QTest::addColumn<int>("dataBits");
    QTest::addColumn<int>("stopBits");
    QTest::addColumn<int>("flow");
    QTest::addColumn<uint>("speed");
    QTest::addColumn<uint>("size");
    QTest::addColumn<uint>("parityFlags");
    QTest::addColumn<bool>("twoStopBits");
    QTest::addColumn<uint>("cflagFlow");
    QTest::addColumn<uint>("iflagFlow");

    const uint none = 0;
    QTest::newRow("115200 8N1") << 115200 << 0 << 8 << 0 << 0 << uint(B115200) << uint(CS8) << none
                                << false << none << none;
    QTest::newRow("9600 7E2") << 9600 << 2 << 7 << 2 << 0 << uint(B9600) << uint(CS7)
                              << uint(PARENB) << true << none << none;
    QTest::newRow("300 5O1") << 300 << 1 << 5 << 0 << 0 << uint(B300) << uint(CS5)
                             << uint(PARENB | PARODD) << false << none << none;
    // CMSPAR turns the parity bit into a constant: 0 without PARODD.
    QTest::newRow("2400 6S1, a space bit") << 2400 << 4 << 6 << 0 << 0 << uint(B2400) << uint(CS6)
                                           << uint(PARENB | CMSPAR) << false << none << none;
    QTest::newRow("14400 left for the custom speed")
        << 14400 << 0 << 8 << 0 << 0 << uint(kUntouchedSpeed) << uint(CS8) << none << false << none
        << none;
    QTest::newRow("56000 left for the custom speed")
        << 56000 << 0 << 8 << 2 << 0 << uint(kUntouchedSpeed) << uint(CS8) << none << true << none
        << none;
    QTest::newRow("hardware flow control") << 57600 << 0 << 8 << 0 << 1 << uint(B57600) << uint(CS8)
                                           << none << false << uint(CRTSCTS) << none;
    QTest::newRow("software flow control") << 57600 << 0 << 8 << 0 << 2 << uint(B57600) << uint(CS8)
                                           << none << false << none << uint(IXON | IXOFF);
}

void tst_Termios::translatesLineSettings()
{
    QFETCH(int, baud);
    QFETCH(int, parity);
    QFETCH(int, dataBits);
    QFETCH(int, stopBits);
    QFETCH(int, flow);
    QFETCH(uint, speed);
    QFETCH(uint, size);
    QFETCH(uint, parityFlags);
    QFETCH(bool, twoStopBits);
    QFETCH(uint, cflagFlow);
    QFETCH(uint, iflagFlow);

    const LineSettings line { baud, Parity(parity), DataBits(dataBits), StopBits(stopBits),
                              FlowControl(flow) };
    for (const bool flagsSet : { true, false }) {
        termios tio = startingPoint(flagsSet);
        QVERIFY(applyLineSettings(line, tio));

        QCOMPARE(uint(cfgetospeed(&tio)), speed);
        QCOMPARE(uint(cfgetispeed(&tio)), speed);
        QCOMPARE(uint(tio.c_cflag & CSIZE), size);
        QCOMPARE(uint(tio.c_cflag & (PARENB | PARODD | CMSPAR)), parityFlags);
        QCOMPARE(bool(tio.c_cflag & CSTOPB), twoStopBits);
        QCOMPARE(uint(tio.c_cflag & CRTSCTS), cflagFlow);
        QCOMPARE(uint(tio.c_iflag & (IXON | IXOFF)), iflagFlow);
        QVERIFY(!(tio.c_iflag & INPCK));
    }
    QCOMPARE(isStandardRate(baud), speed != kUntouchedSpeed);
}

void tst_Termios::refusesWhatTheLineCannotDo_data()
{
    QTest::addColumn<int>("baud");
    QTest::addColumn<int>("parity");
    QTest::addColumn<int>("dataBits");
    QTest::addColumn<int>("stopBits");
    QTest::addColumn<int>("flow");

    QTest::newRow("Mark parity") << 115200 << 3 << 8 << 0 << 0;
    QTest::newRow("1.5 stop bits") << 115200 << 0 << 8 << 1 << 0;
    QTest::newRow("parity 5") << 115200 << 5 << 8 << 0 << 0;
    QTest::newRow("stop bits 3") << 115200 << 0 << 8 << 3 << 0;
    QTest::newRow("4 data bits") << 115200 << 0 << 4 << 0 << 0;
    QTest::newRow("9 data bits") << 115200 << 0 << 9 << 0 << 0;
    QTest::newRow("baud 0, a text that is no number") << 0 << 0 << 8 << 0 << 0;
    QTest::newRow("negative baud") << -9600 << 0 << 8 << 0 << 0;
    QTest::newRow("flow control 3") << 115200 << 0 << 8 << 0 << 3;
}

void tst_Termios::refusesWhatTheLineCannotDo()
{
    QFETCH(int, baud);
    QFETCH(int, parity);
    QFETCH(int, dataBits);
    QFETCH(int, stopBits);
    QFETCH(int, flow);

    const LineSettings line { baud, Parity(parity), DataBits(dataBits), StopBits(stopBits),
                              FlowControl(flow) };
    termios tio = startingPoint(true);
    QVERIFY(!applyLineSettings(line, tio));
}

void tst_Termios::rawModeClearsTranslatingFlags()
{
    termios tio {};
    tio.c_iflag = IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY;
    tio.c_oflag = OPOST | ONLCR;
    tio.c_lflag = ECHO | ECHONL | ICANON | ISIG | IEXTEN;
    tio.c_cflag = CS7 | PARENB | HUPCL;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 5;

    makeRaw(tio);

    QCOMPARE(uint(tio.c_iflag), 0u);
    QCOMPARE(uint(tio.c_oflag & OPOST), 0u);
    QCOMPARE(uint(tio.c_lflag), 0u);
    QCOMPARE(uint(tio.c_cflag & ~HUPCL), uint(CS8 | CLOCAL | CREAD));
    QCOMPARE(int(tio.c_cc[VMIN]), 1);
    QCOMPARE(int(tio.c_cc[VTIME]), 0);
}

QTEST_APPLESS_MAIN(tst_Termios)
#include "tst_termios.moc"
