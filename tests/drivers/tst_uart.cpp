#include "driverline.h"
#include "windowrig.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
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

constexpr int kOneByte = 1;

// The UART's receive FIFO trigger (rx_trig_bytes) set for as long as this
// lives, and put back after.
class ReceiveTrigger
{
public:
    ReceiveTrigger(const QString &port, int bytes)
        : m_path("/sys/class/tty/" + QFileInfo(port).fileName() + "/rx_trig_bytes")
    {
        QFile file(m_path);
        if (file.open(QIODevice::ReadOnly))
            m_old = file.readAll().trimmed();
        m_set = !m_old.isEmpty() && write(QByteArray::number(bytes));
    }
    ~ReceiveTrigger()
    {
        if (m_set)
            write(m_old);
    }
    ReceiveTrigger(const ReceiveTrigger &) = delete;
    ReceiveTrigger &operator=(const ReceiveTrigger &) = delete;

    bool set() const { return m_set; }

private:
    bool write(const QByteArray &value) const
    {
        QFile file(m_path);
        return file.open(QIODevice::WriteOnly) && file.write(value) == value.size();
    }

    QString m_path;
    QByteArray m_old;
    bool m_set = false;
};

// The relay joins the port under test to the chip's UART for as long as this
// lives, and back to its own far end after.
class ChipUartJoined
{
public:
    ChipUartJoined() : m_joined(m_relay.join(RelayControl::kOnBoardToChipUart)) { }
    ~ChipUartJoined()
    {
        if (m_joined)
            m_relay.join(RelayControl::kOnBoard);
    }
    ChipUartJoined(const ChipUartJoined &) = delete;
    ChipUartJoined &operator=(const ChipUartJoined &) = delete;

    bool joined() const { return m_joined; }

private:
    RelayControl m_relay;
    bool m_joined;
};

} // namespace

// An on-board 16550A (8250), as QEMU's second ISA serial port; the first is
// the console.
class tst_Uart : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void listedAfterTheAdaptersWithoutEmptySlots();
    void opensWithEachParity_data();
    void opensWithEachParity();
    void opensAtCustomSpeeds_data();
    void opensAtCustomSpeeds();
    void asksForLowLatencyOnlyWhileOpen();
    void flashesThroughTheWindow_data();
    void flashesThroughTheWindow();
    void flashesWithTheChipOnAUart();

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

void tst_Uart::opensWithEachParity_data()
{
    addOpenColumns();
    addParityRows();
}

void tst_Uart::opensWithEachParity() { checkOpensAsRow(ports.port); }

void tst_Uart::opensAtCustomSpeeds_data()
{
    QTest::addColumn<int>("baud");
    QTest::newRow("14400") << 14400;
    QTest::newRow("56000") << 56000;
    QTest::newRow("115200") << 115200;
}

// The program asks the driver for the rate itself, a custom one by number,
// and the driver reports it back. What the UART then runs at, its base rate
// over the nearest whole divisor, is the emulated chip's and only said.
void tst_Uart::opensAtCustomSpeeds()
{
    QFETCH(int, baud);
    checkOpensAs(ports.port, { baud, ParityNone, DataBits8, StopOne }, 0);
    const int base = driverSerial(ports.port).baudBase;
    if (base <= 0) {
        qInfo("asked %d; the driver gives no base rate", baud);
        return;
    }
    const double divisor = std::round(double(base) / baud);
    const double runs = base / divisor;
    qInfo("asked %d, the UART runs at %.0f bit/s (base %d / divisor %.0f, %+.1f %%)", baud, runs,
          base, divisor, (runs - baud) * 100 / baud);
}

void tst_Uart::asksForLowLatencyOnlyWhileOpen() { checkLowLatencyOnlyWhileOpen(ports.port); }

void tst_Uart::flashesThroughTheWindow_data() { addReplyShapeRows(); }

void tst_Uart::flashesThroughTheWindow()
{
    QFETCH(BootSim::Hook, replies);
    WindowRig rig(ports.port, std::make_unique<DeviceEnd>(ports.farEnd));
    flashThroughWindow(rig, replies);
}

// The chip's replies through two emulated UARTs: the chip's passes each byte
// of a write on alone, and the port under test, its receive trigger at one
// byte as on UARTs with a shallow FIFO or none, hands each over as it comes
// instead of gathering them until its receive timeout. The replies reach the
// program cut wherever the UARTs and the relay cut them.
void tst_Uart::flashesWithTheChipOnAUart()
{
    const QString chip = driverSetting("DRIVER_CHIP_UART");
    qInfo("device under test: %s (8250), receive trigger 1 byte; the chip on %s (8250)",
          qPrintable(ports.port), qPrintable(chip));
    const ReceiveTrigger trigger(ports.port, kOneByte);
    QVERIFY2(trigger.set(), "cannot set the receive trigger");
    const ChipUartJoined joined;
    QVERIFY2(joined.joined(), "the relay did not join the port to the chip's UART");
    WindowRig rig(ports.port, std::make_unique<DeviceEnd>(chip));
    flashThroughWindow(rig);
}

QTEST_MAIN(tst_Uart)
#include "tst_uart.moc"
