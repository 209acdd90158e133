#include "portlist.h"

#include <QTemporaryDir>
#include <QTest>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

constexpr int kNoTypeFile = -1;

// A /sys/class/tty laid out the way the kernel does it: each tty a directory,
// its device a directory with a driver link into the drivers' tree. A driver
// is given as "bus/name", linked as bus/<bus>/drivers/<name>.
class FakeSysfs
{
public:
    FakeSysfs() : m_root(m_dir.path().toStdString()) { fs::create_directories(ttyClass()); }

    std::string ttyClass() const { return m_root / "class" / "tty"; }

    void addTty(const std::string &name, bool hasDevice, const std::string &driver, int type)
    {
        const fs::path tty = fs::path(ttyClass()) / name;
        fs::create_directories(tty);
        if (type != kNoTypeFile)
            std::ofstream(tty / "type") << type << '\n';
        if (!hasDevice)
            return;
        fs::create_directories(tty / "device");
        if (driver.empty())
            return;
        const std::size_t slash = driver.find('/');
        const fs::path target
            = m_root / "bus" / driver.substr(0, slash) / "drivers" / driver.substr(slash + 1);
        fs::create_directories(target);
        fs::create_directory_symlink(target, tty / "device" / "driver");
    }

private:
    QTemporaryDir m_dir;
    fs::path m_root;
};

QStringList names(const std::vector<SerialPortInfo> &ports)
{
    QStringList out;
    for (const SerialPortInfo &port : ports)
        out << QString::fromLocal8Bit(port.portName);
    return out;
}

} // namespace

class tst_PortList : public QObject
{
    Q_OBJECT

private slots:
    void listsOnlyTtysWithHardware_data();
    void listsOnlyTtysWithHardware();
    void listsInNaturalOrder();
    void listsAdaptersFirst_data();
    void listsAdaptersFirst();
    void comparesDigitRunsByValue_data();
    void comparesDigitRunsByValue();
    void cutsLongNameWithinField();
    void listsNothingWithoutTtyClass();
};

void tst_PortList::listsOnlyTtysWithHardware_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("hasDevice");
    QTest::addColumn<QString>("driver");
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("listed");

    QTest::newRow("USB serial adapter")
        << "ttyUSB0" << true << "usb-serial/ftdi_sio" << kNoTypeFile << true;
    QTest::newRow("CDC-ACM") << "ttyACM0" << true << "usb/cdc_acm" << kNoTypeFile << true;
    QTest::newRow("on-board 16550A") << "ttyS0" << true << "platform/serial8250" << 4 << true;
    QTest::newRow("on-board PL011") << "ttyAMA0" << true << "amba/uart-pl011" << 32 << true;
    QTest::newRow("legacy 8250 slot, no UART")
        << "ttyS1" << true << "platform/serial8250" << 0 << false;
    QTest::newRow("virtual terminal") << "tty0" << false << "" << kNoTypeFile << false;
    QTest::newRow("console") << "console" << false << "" << kNoTypeFile << false;
    QTest::newRow("ptmx") << "ptmx" << false << "" << kNoTypeFile << false;
    QTest::newRow("pts") << "pts" << false << "" << kNoTypeFile << false;
    QTest::newRow("device with no driver") << "ttyUSB3" << true << "" << kNoTypeFile << false;
}

void tst_PortList::listsOnlyTtysWithHardware()
{
    QFETCH(QString, name);
    QFETCH(bool, hasDevice);
    QFETCH(QString, driver);
    QFETCH(int, type);
    QFETCH(bool, listed);

    FakeSysfs sysfs;
    sysfs.addTty(name.toStdString(), hasDevice, driver.toStdString(), type);
    const std::vector<SerialPortInfo> ports = scanTtyClass(sysfs.ttyClass(), "/dev");

    QCOMPARE(ports.size(), std::size_t(listed ? 1 : 0));
    if (listed) {
        QCOMPARE(QString(ports[0].portName), "/dev/" + name);
        QCOMPARE(QString(ports[0].description), driver.section('/', -1));
    }
}

void tst_PortList::listsInNaturalOrder()
{
    FakeSysfs sysfs;
    for (const char *name : { "ttyS10", "ttyUSB1", "ttyS2", "ttyACM0", "ttyUSB0", "ttyS1" })
        sysfs.addTty(name, true, "pnp/serial", 4);
    sysfs.addTty("tty1", false, "", kNoTypeFile);

    QCOMPARE(names(scanTtyClass(sysfs.ttyClass(), "/dev")),
             QStringList({ "/dev/ttyACM0", "/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS10",
                           "/dev/ttyUSB0", "/dev/ttyUSB1" }));
}

void tst_PortList::listsAdaptersFirst_data()
{
    // Each tty as "name bus/driver".
    QTest::addColumn<QStringList>("ttys");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("adapters before an on-board port")
        << QStringList({ "ttyS0 serial-base/port", "ttyUSB1 usb-serial/ftdi_sio",
                         "ttyUSB0 usb-serial/ch341-uart", "ttyACM0 usb/cdc_acm" })
        << QStringList({ "ttyACM0", "ttyUSB0", "ttyUSB1", "ttyS0" });
    QTest::newRow("each group in natural order")
        << QStringList({ "ttyS10 platform/serial8250", "ttyUSB10 usb-serial/cp210x",
                         "ttyS2 platform/serial8250", "ttyUSB2 usb-serial/pl2303" })
        << QStringList({ "ttyUSB2", "ttyUSB10", "ttyS2", "ttyS10" });
    QTest::newRow("on-board PL011 after the adapter")
        << QStringList({ "ttyAMA0 amba/uart-pl011", "ttyUSB0 usb-serial/ftdi_sio" })
        << QStringList({ "ttyUSB0", "ttyAMA0" });
}

void tst_PortList::listsAdaptersFirst()
{
    QFETCH(QStringList, ttys);
    QFETCH(QStringList, expected);

    FakeSysfs sysfs;
    for (const QString &tty : ttys)
        sysfs.addTty(tty.section(' ', 0, 0).toStdString(), true, tty.section(' ', 1).toStdString(),
                     kNoTypeFile);

    QStringList expectedPaths;
    for (const QString &name : expected)
        expectedPaths << "/dev/" + name;
    QCOMPARE(names(scanTtyClass(sysfs.ttyClass(), "/dev")), expectedPaths);
}

void tst_PortList::comparesDigitRunsByValue_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<bool>("less");

    QTest::newRow("2 before 10") << "ttyS2"
                                 << "ttyS10" << true;
    QTest::newRow("10 after 2") << "ttyS10"
                                << "ttyS2" << false;
    QTest::newRow("letters before digits decide") << "ttyACM9"
                                                  << "ttyS0" << true;
    QTest::newRow("shorter name first") << "ttyS"
                                        << "ttyS0" << true;
    QTest::newRow("equal") << "ttyS3"
                           << "ttyS3" << false;
    QTest::newRow("leading zero, same value") << "ttyS01"
                                              << "ttyS1" << true;
    QTest::newRow("number inside a name") << "ttyXR2a"
                                          << "ttyXR10a" << true;
}

void tst_PortList::comparesDigitRunsByValue()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(bool, less);

    QCOMPARE(naturalLess(a.toStdString(), b.toStdString()), less);
}

void tst_PortList::cutsLongNameWithinField()
{
    FakeSysfs sysfs;
    sysfs.addTty("ttyUSB0", true, "usb-serial/ftdi_sio", kNoTypeFile);
    const std::string devDir = "/dev/" + std::string(287, 'd');
    const std::string fullName = devDir + "/ttyUSB0";
    QCOMPARE(fullName.size(), std::size_t(300));

    const std::vector<SerialPortInfo> ports = scanTtyClass(sysfs.ttyClass(), devDir);

    QCOMPARE(ports.size(), std::size_t(1));
    const SerialPortInfo &port = ports[0];
    QCOMPARE(port.portName[sizeof port.portName - 1], '\0');
    QCOMPARE(std::string(port.portName), fullName.substr(0, sizeof port.portName - 1));
}

void tst_PortList::listsNothingWithoutTtyClass()
{
    QVERIFY(scanTtyClass("/nonexistent/class/tty", "/dev").empty());
}

QTEST_APPLESS_MAIN(tst_PortList)
#include "tst_portlist.moc"
