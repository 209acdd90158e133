#include "driverline.h"
#include "windowrig.h"

#include <QFile>
#include <QTest>

using namespace std::chrono_literals;

namespace {

constexpr auto kGone = 10s;

// Drops the gadget's pull-up, as pulling its cable does: the host side sees
// a disconnect. dummy_hcd does not enumerate it again afterwards (-71), so
// this comes last.
bool disconnectGadget()
{
    QFile softConnect(driverSetting("DRIVER_GADGET") + "/soft_connect");
    return softConnect.open(QIODevice::WriteOnly) && softConnect.write("disconnect") > 0;
}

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

void tst_CdcAcm::gadgetDisconnectMidFlashClosesThePort()
{
    WindowRig rig(ports.port, std::make_unique<DeviceEnd>(ports.farEnd));
    loseLineMidFlash(rig, disconnectGadget);
    if (!QTest::currentTestFailed())
        QVERIFY(waitForNode(ports.port, false, kGone));
}

QTEST_MAIN(tst_CdcAcm)
#include "tst_cdcacm.moc"
