#include "cserialport.h"
#include "driverline.h"
#include "emulatedadapter.h"
#include "serialporterror.h"
#include "windowrig.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QPushButton>
#include <QTest>

#include <cmath>
#include <linux/serial.h>
#include <memory>

using namespace std::chrono_literals;

namespace {

// Enumeration and probe take about 1.5 s under emulation.
constexpr auto kPlugLimit = 20s;
constexpr auto kGone = 10s;
constexpr int kChipSettledMs = 2000;
constexpr qint64 kCloseLimitMs = 2000;
constexpr auto kQuiet = 300ms;
constexpr int kQuietLimitMs = 5000;
constexpr int kRequestsShown = 16;

// A bridge chip as the rig plays it, its driver's name in sysfs, and the
// largest error of the driver's divisor over the window's rates.
struct Bridge
{
    const char *chip;
    const char *driver;
    double rateError;
    // pl2303 sends 5 data bits with 2 stop bits as 1.5, by the chip's convention.
    bool fiveBitsStopAndAHalf;
};

const Bridge kBridges[] = {
    // 48 MHz through a prescaler and an 8-bit divisor: 0.16 % at 115200.
    { "ch341", "ch341-uart", 0.002, false },
    // The CP2102 has every rate of the window in its table.
    { "cp210x", "cp210x", 0, false },
    // Rates outside the driver's table go as a divisor of 384 MHz: 56000 is
    // 56009 on a TA, 56075 on an H.
    { "pl2303-ta", "pl2303", 0.0015, true },
    { "pl2303-h", "pl2303", 0.0015, true },
};

const Bridge &bridgeUnderTest()
{
    const QString chip = driverSetting("DRIVER_CHIP");
    for (const Bridge &b : kBridges) {
        if (chip == b.chip)
            return b;
    }
    qFatal("no such emulated chip: %s", qPrintable(chip));
}

QString parityLetter(Parity parity)
{
    switch (parity) {
    case ParityOdd:
        return "O";
    case ParityEven:
        return "E";
    case ParitySpace:
        return "S";
    case ParityMark:
        return "M";
    default:
        return "N";
    }
}

QString describe(const EmulatedAdapter::Line &l)
{
    return QString("%1 %2%3%4%5")
        .arg(l.rate, 0, 'f', 1)
        .arg(l.dataBits)
        .arg(l.parity, l.stopBits, l.autoXonXoff ? " with XON/XOFF" : "");
}

// Half the image the XON and XOFF characters, between the pattern's bytes.
WindowRig::Bytes xonXoffImage()
{
    WindowRig::Bytes image = WindowRig::patternImage(3 * 256 + 40);
    for (std::size_t i = 0; i < image.size(); i += 2)
        image[i] = (i / 2) % 2 ? 0x13 : 0x11;
    return image;
}

} // namespace

// The kernel's ch341, cp210x and pl2303 drivers, each bound to a bridge chip
// emulated in user space (tests/drivers/usbchip) on dummy_hcd in the same
// machine; DRIVER_CHIP names the chip.
class tst_UsbBridge : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void boundByTheRealDriver();
    void opensWithEachLineSetting_data();
    void opensWithEachLineSetting();
    void flashesThroughTheWindow_data();
    void flashesThroughTheWindow();
    void opensWhileTheDriverDropsLowLatency();
    void closePortReturnsAtOnceWhileTheChipTakesNothing();
    void unplugMidFlashClosesThePortAndTheReplugKeepsTheName();

private:
    EmulatedAdapter::Line expectedLine(const AskedLine &asked) const;
    bool chipHolds(const EmulatedAdapter::Line &held, const AskedLine &asked) const;

    const Bridge *bridge = nullptr;
    std::unique_ptr<EmulatedAdapter> adapter;
    QString port;
};

void tst_UsbBridge::initTestCase()
{
    bridge = &bridgeUnderTest();
    adapter = std::make_unique<EmulatedAdapter>(
        bridge->chip, QFileInfo(driverSetting("DRIVER_GADGET")).fileName());
    port = adapter->plug(bridge->driver, kPlugLimit);
    QVERIFY2(!port.isEmpty(),
             qPrintable(QString("%1 did not bind the emulated %2; its last requests: %3")
                            .arg(bridge->driver, bridge->chip,
                                 adapter->lastRequests(kRequestsShown).join(" | "))));
    qInfo("device under test: %s (%s, an emulated %s)", qPrintable(port), bridge->driver,
          bridge->chip);
}

void tst_UsbBridge::cleanup()
{
    if (QTest::currentTestFailed())
        qInfo("%s: the emulated %s's last requests (type request value index length data):\n  %s",
              bridge->driver, bridge->chip,
              qPrintable(adapter->lastRequests(kRequestsShown).join("\n  ")));
}

void tst_UsbBridge::boundByTheRealDriver()
{
    const QString bound
        = QFileInfo("/sys/class/tty/" + QFileInfo(port).fileName() + "/device/driver")
              .symLinkTarget();
    QCOMPARE(QFileInfo(bound).fileName(), QString(bridge->driver));
    // The chip knew every request the driver made while binding.
    QVERIFY2(adapter->stalled().isEmpty(), qPrintable(adapter->stalled().join(" | ")));
}

void tst_UsbBridge::opensWithEachLineSetting_data()
{
    addOpenColumns();
    for (const int baud : windowRates())
        QTest::addRow("%d 8N1", baud) << AskedLine { baud } << 0;
    addParityRows();
    QTest::newRow("5 data bits") << AskedLine { 9600, ParityNone, DataBits5 } << 0;
    QTest::newRow("6 data bits") << AskedLine { 9600, ParityNone, DataBits6 } << 0;
    QTest::newRow("7 data bits") << AskedLine { 9600, ParityNone, DataBits7 } << 0;
    QTest::newRow("2 stop bits") << AskedLine { 115200, ParityNone, DataBits8, StopTwo } << 0;
    QTest::newRow("5 data bits, 2 stop bits")
        << AskedLine { 9600, ParityNone, DataBits5, StopTwo } << 0;
    QTest::newRow("1.5 stop bits")
        << AskedLine { 115200, ParityNone, DataBits8, StopOneAndHalf } << int(ErrorInvalidParam);
    QTest::newRow("9600 7E2") << AskedLine { 9600, ParityEven, DataBits7, StopTwo } << 0;
    QTest::newRow("57600 8O1") << AskedLine { 57600, ParityOdd } << 0;
    QTest::newRow("19200 8S1") << AskedLine { 19200, ParitySpace } << 0;
}

// Opened through the real serial layer and driver, and decoded at the chip
// from the driver's requests.
void tst_UsbBridge::opensWithEachLineSetting()
{
    QFETCH(AskedLine, asked);
    QFETCH(int, refusedWith);
    CSerialPort line;
    if (!openAsAsked(line, port, asked, refusedWith))
        return;
    const DriverTermios held = driverTermios(port);
    // The chip hears the last request as the driver's call returns; its
    // report follows on its own socket.
    QTRY_VERIFY2_WITH_TIMEOUT(
        chipHolds(adapter->line(), asked),
        qPrintable(QString("the chip holds %1, not %2")
                       .arg(describe(adapter->line()), describe(expectedLine(asked)))),
        kChipSettledMs);
    line.close();
    checkDriverHolds(held, asked, bridge->rateError);
}

void tst_UsbBridge::flashesThroughTheWindow_data() { addReplyShapeRows(); }

// The image is half the XON and XOFF characters, which a chip left with its own
// XON/XOFF on takes for itself; the program clears IXON, so no driver turns it on.
void tst_UsbBridge::flashesThroughTheWindow()
{
    QFETCH(BootSim::Hook, replies);
    WindowRig rig(port, adapter->farEnd());
    flashImageThroughWindow(rig, xonXoffImage(), replies);
    QVERIFY2(!adapter->line().autoXonXoff, "the chip's own XON/XOFF is on");
}

// None of the three drivers keeps ASYNC_LOW_LATENCY; the generic usb-serial
// layer takes the request and drops the flag. The open goes through all the
// same, and the flags are as before.
void tst_UsbBridge::opensWhileTheDriverDropsLowLatency()
{
    const DriverSerial before = driverSerial(port);
    QVERIFY(before.flags >= 0);
    CSerialPort line;
    initPort(line, port);
    QVERIFY2(line.open(), line.getLastErrorMsg());
    QCOMPARE(line.getLastError(), int(ErrorOK));
    const DriverSerial open = driverSerial(port);
    line.close();
    qInfo("flags before 0x%x, while open 0x%x", before.flags, open.flags);
    QCOMPARE(open.flags & ~ASYNC_LOW_LATENCY, before.flags & ~ASYNC_LOW_LATENCY);
    QCOMPARE(driverSerial(port).flags, before.flags);
}

// The chip stops taking data: the driver's buffer fills, and Close Port still
// returns at once with the output there.
void tst_UsbBridge::closePortReturnsAtOnceWhileTheChipTakesNothing()
{
    WindowRig rig(port, adapter->farEnd());
    QVERIFY(rig.openPort());
    QVERIFY(adapter->take(false));
    const std::size_t taken = fillOutput(port);
    QElapsedTimer closing;
    closing.start();
    rig.click("pushButtonOpen");
    const qint64 closeMs = closing.elapsed();
    const auto resumed = BootSim::Clock::now();
    QVERIFY(adapter->take(true));
    // What the driver had sent before the close reaches the simulator here,
    // not the next test's.
    QTRY_VERIFY_WITH_TIMEOUT(rig.lineQuietFor(kQuiet, resumed), kQuietLimitMs);
    qInfo("%zu bytes taken, then none; Close Port %lld ms", taken, closeMs);
    QVERIFY2(taken > 0, "the chip took everything");
    QCOMPARE(rig.child<QPushButton>("pushButtonOpen")->text(), QString("Open Port"));
    QVERIFY2(closeMs <= kCloseLimitMs, qPrintable(QString("Close Port took %1 ms").arg(closeMs)));
}

void tst_UsbBridge::unplugMidFlashClosesThePortAndTheReplugKeepsTheName()
{
    WindowRig rig(port, adapter->farEnd());
    loseLineMidFlash(rig, [&] { return adapter->unplug(); });
    if (QTest::currentTestFailed()) {
        adapter->plug(bridge->driver, kPlugLimit);
        return;
    }
    QVERIFY(waitForNode(port, false, kGone));
    QCOMPARE(adapter->plug(bridge->driver, kPlugLimit), port);
    flashThroughWindow(rig);
}

EmulatedAdapter::Line tst_UsbBridge::expectedLine(const AskedLine &asked) const
{
    EmulatedAdapter::Line l;
    l.rate = asked.baud;
    l.dataBits = int(asked.dataBits);
    l.parity = parityLetter(asked.parity);
    l.stopBits = asked.stopBits != StopTwo                            ? "1"
        : bridge->fiveBitsStopAndAHalf && asked.dataBits == DataBits5 ? "1.5"
                                                                      : "2";
    return l;
}

bool tst_UsbBridge::chipHolds(const EmulatedAdapter::Line &held, const AskedLine &asked) const
{
    const EmulatedAdapter::Line want = expectedLine(asked);
    // A thousandth of a bit per second: what the chip's report rounds to.
    const double allowed = bridge->rateError * want.rate + 0.001;
    return std::abs(held.rate - want.rate) <= allowed && held.dataBits == want.dataBits
        && held.parity == want.parity && held.stopBits == want.stopBits && !held.autoXonXoff;
}

QTEST_MAIN(tst_UsbBridge)
#include "tst_usbbridge.moc"
