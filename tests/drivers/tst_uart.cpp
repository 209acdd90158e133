#include "driverline.h"
#include "windowrig.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <cmath>

namespace {

// serial_core's PORT_UNKNOWN: a legacy slot with no UART behind it.
constexpr int kNoUart = 0;

QStringList emptySlots()
{
    QStringList found;
    const QDir ttys("/sys/class/tty");
    for (const QString &tty : ttys.entryList({ "ttyS*" }, QDir::Dirs | QDir::System)) {
        QFile type(ttys.filePath(tty + "/type"));
        if (type.open(QIODevice::ReadOnly) && type.readAll().trimmed().toInt() == kNoUart)
            found << "/dev/" + tty;
    }
    return found;
}

bool isAdapter(const QString &port)
{
    return port.startsWith("/dev/ttyUSB") || port.startsWith("/dev/ttyACM");
}

} // namespace

// An on-board 16550A (8250), as QEMU's second ISA serial port; the first is
// the console.
class tst_Uart : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void listedAfterTheAdaptersWithoutEmptySlots();
    void opensAtCustomSpeeds_data();
    void opensAtCustomSpeeds();
    void flashesThroughTheWindow_data();
    void flashesThroughTheWindow();

private:
    DriverPorts ports;
};

void tst_Uart::initTestCase() { ports = driverPorts("8250"); }

void tst_Uart::listedAfterTheAdaptersWithoutEmptySlots()
{
    const QStringList listed = windowPortList();
    const int at = listed.indexOf(ports.port);
    QVERIFY(at >= 0);
    int lastAdapter = -1;
    for (int i = 0; i < listed.size(); ++i) {
        if (isAdapter(listed[i]))
            lastAdapter = i;
    }
    QVERIFY2(lastAdapter >= 0, "no adapter plugged in to compare with");
    QVERIFY(lastAdapter < at);

    const QStringList empty = emptySlots();
    qInfo("slots with no UART: %s", qPrintable(empty.join(", ")));
    QVERIFY(!empty.isEmpty());
    for (const QString &name : empty)
        QVERIFY2(!listed.contains(name), qPrintable(name));
}

void tst_Uart::opensAtCustomSpeeds_data()
{
    QTest::addColumn<int>("baud");
    QTest::newRow("14400") << 14400;
    QTest::newRow("56000") << 56000;
    QTest::newRow("115200") << 115200;
}

// The driver reports the rate it was asked for; the UART runs at its base
// rate over the nearest whole divisor, which a chip's UART must tolerate.
void tst_Uart::opensAtCustomSpeeds()
{
    QFETCH(int, baud);
    checkOpensAs(ports.port, { baud, ParityNone, DataBits8, StopOne }, 0);
    const int base = driverSerial(ports.port).baudBase;
    QVERIFY(base > 0);
    const double divisor = std::round(double(base) / baud);
    const double runs = base / divisor;
    qInfo("asked %d, the UART runs at %.0f bit/s (base %d / divisor %.0f, %+.1f %%)", baud, runs,
          base, divisor, (runs - baud) * 100 / baud);
    QVERIFY(std::abs(runs - baud) / baud < 0.03);
}

void tst_Uart::flashesThroughTheWindow_data() { addReplyShapeRows(); }

void tst_Uart::flashesThroughTheWindow()
{
    QFETCH(BootSim::Hook, replies);
    WindowRig rig(ports.port, std::make_unique<DeviceEnd>(ports.farEnd));
    flashThroughWindow(rig, replies);
}

QTEST_MAIN(tst_Uart)
#include "tst_uart.moc"
