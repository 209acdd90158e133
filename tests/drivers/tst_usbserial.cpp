#include "cserialport.h"
#include "driverline.h"
#include "serialporterror.h"
#include "windowrig.h"

#include <QFile>
#include <QTest>

using namespace std::chrono_literals;

namespace {

constexpr auto kReplug = 20s;
constexpr auto kChildLimit = 5s;

// Opens port through the serial layer as an ordinary user, whom an exclusive
// lock refuses; the layer's error code, 0 when the open went through.
int openAsOrdinaryUser(const QString &port)
{
    return asOrdinaryUser(
        [&] {
            CSerialPort second;
            initPort(second, port);
            return second.open() ? 0 : second.getLastError();
        },
        kChildLimit);
}

} // namespace

// A USB-serial adapter (QEMU's FTDI, ftdi_sio): the adapter technicians use
// most, unplugged and plugged back in for real.
class tst_UsbSerial : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void listedFirst();
    void opensWithEachLineSetting_data();
    void opensWithEachLineSetting();
    void asksForLowLatencyOnlyWhileOpen();
    void refusesASecondOpenerWhileOpen();
    void flashesThroughTheWindow_data();
    void flashesThroughTheWindow();
    void flashesWithALineOfTextInEveryReplysWrite();
    void flashesWhileTheChipPrintsReplyCodesWithEveryBlock();
    void unplugMidFlashClosesThePortAndTheReplugKeepsTheName();

private:
    DriverPorts ports;
};

void tst_UsbSerial::initTestCase() { ports = driverPorts("ftdi_sio"); }

void tst_UsbSerial::listedFirst()
{
    const QStringList listed = windowPortList();
    QVERIFY(!listed.isEmpty());
    QCOMPARE(listed.first(), ports.port);
}

void tst_UsbSerial::opensWithEachLineSetting_data()
{
    addOpenColumns();
    for (int baud : { 300, 600, 1200, 2400, 4800, 9600, 14400, 19200, 38400, 56000, 57600, 115200 })
        QTest::addRow("%d 8N1", baud) << AskedLine { baud } << 0;
    addParityRows();
    QTest::newRow("5 data bits") << AskedLine { 9600, ParityNone, DataBits5 } << 0;
    // FT232-family chips have no 6-bit characters: ftdi_sio puts the old size
    // back, and the C library reports the change as a refusal.
    QTest::newRow("6 data bits") << AskedLine { 9600, ParityNone, DataBits6 }
                                 << int(ErrorInvalidParam);
    QTest::newRow("7 data bits") << AskedLine { 9600, ParityEven, DataBits7 } << 0;
    QTest::newRow("1.5 stop bits")
        << AskedLine { 115200, ParityNone, DataBits8, StopOneAndHalf } << int(ErrorInvalidParam);
    QTest::newRow("2 stop bits") << AskedLine { 115200, ParityNone, DataBits8, StopTwo } << 0;
}

void tst_UsbSerial::opensWithEachLineSetting() { checkOpensAsRow(ports.port); }

void tst_UsbSerial::asksForLowLatencyOnlyWhileOpen() { checkLowLatencyOnlyWhileOpen(ports.port); }

void tst_UsbSerial::refusesASecondOpenerWhileOpen()
{
    const NodeOpenToAll node(ports.port);
    QVERIFY(node.open());
    QCOMPARE(openAsOrdinaryUser(ports.port), 0); // nobody holds it yet
    CSerialPort line;
    initPort(line, ports.port);
    QVERIFY(line.open());
    QCOMPARE(openAsOrdinaryUser(ports.port), int(ErrorOpenFailed));
    line.close();
    QCOMPARE(openAsOrdinaryUser(ports.port), 0);
}

void tst_UsbSerial::flashesThroughTheWindow_data() { addReplyShapeRows(); }

void tst_UsbSerial::flashesThroughTheWindow()
{
    QFETCH(BootSim::Hook, replies);
    WindowRig rig(ports.port, std::make_unique<DeviceEnd>(ports.farEnd));
    flashThroughWindow(rig, replies);
}

// The chip prints a line just before each reply, in the same write: the
// adapter hands both over in one read, or cuts them anywhere.
void tst_UsbSerial::flashesWithALineOfTextInEveryReplysWrite()
{
    WindowRig rig(ports.port, std::make_unique<DeviceEnd>(ports.farEnd));
    flashThroughWindow(rig,
                       [](const BootSim::Message &m) {
                           BootSim::Bytes write = BootSim::text("BOOT v1.2\r\n");
                           const BootSim::Bytes reply = BootSim::standardReply(m);
                           write.insert(write.end(), reply.begin(), reply.end());
                           return reply.empty() ? BootSim::reply(m)
                                                : BootSim::Action {}.then(write);
                       },
                       { "BOOT 1.2", "" });
}

// The chip logs each block as it arrives, in text that spells the starts of
// two replies, and acknowledges it a quarter second later: only the
// acknowledgements move the run, however the adapter cuts the text.
void tst_UsbSerial::flashesWhileTheChipPrintsReplyCodesWithEveryBlock()
{
    using Kind = BootSim::Kind;
    WindowRig rig(ports.port, std::make_unique<DeviceEnd>(ports.farEnd));
    const BootSim::Bytes image = WindowRig::patternImage(3 * 256 + 40);
    rig.sim().script([](const BootSim::Message &m) {
        if (m.kind != Kind::Block && m.kind != Kind::LastBlock)
            return BootSim::reply(m);
        return BootSim::Action()
            .then(BootSim::text("blk Uf3 Uf4 ok\r\n"))
            .then(BootSim::standardReply(m), std::chrono::milliseconds(250));
    });
    QVERIFY(rig.openPort());
    QVERIFY(rig.loadFirmware(rig.writeImage(image)));
    rig.click("pushButtonSend");
    QVERIFY(rig.waitForRunEnd());

    QVERIFY2(rig.sim().errors().empty(), rig.sim().errorsText().c_str());
    QCOMPARE(rig.sim().kinds(),
             (std::vector<Kind> { Kind::FirmwareInfo, Kind::BootMode, Kind::Block, Kind::Block,
                                  Kind::Block, Kind::LastBlock, Kind::Cmd34, Kind::Cmd35 }));
    QCOMPARE(rig.sim().image(), image);
    QCOMPARE(rig.sendLinesAfterOpen().last(), QString("Flashing completed."));
}

void tst_UsbSerial::unplugMidFlashClosesThePortAndTheReplugKeepsTheName()
{
    WindowRig rig(ports.port, std::make_unique<DeviceEnd>(ports.farEnd));
    RelayControl relay;
    loseLineMidFlash(rig, [&] { return relay.unplug(RelayControl::kAdapter); });
    if (QTest::currentTestFailed()) {
        // Plugged back in all the same: the UART suite lists the adapter.
        relay.plug(RelayControl::kAdapter);
        return;
    }
    QVERIFY(waitForNode(ports.port, false, kReplug));

    QVERIFY(relay.plug(RelayControl::kAdapter));
    QVERIFY(waitForNode(ports.port, true, kReplug));
    QVERIFY(!QFile::exists("/dev/ttyUSB1"));
    flashThroughWindow(rig);
}

QTEST_MAIN(tst_UsbSerial)
#include "tst_usbserial.moc"
