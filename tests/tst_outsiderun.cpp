#include "bootsim.h"
#include "flashstate.h"
#include "jobstate.h"
#include "mainwindow.h"
#include "refusedwrites.h"
#include "windowrig.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

using namespace std::chrono_literals;
using Kind = BootSim::Kind;
using Bytes = BootSim::Bytes;

namespace {

enum class Before { NoRun, CompletedFlash, WriteFailed, EarlyLeave };

// What a run owns, and what the window shows of it.
struct Owned
{
    bool image;
    bool factoryReset;
    std::uint32_t block;
    std::uint32_t acknowledged;
    QString action;
    QString currentBlock;
    QList<bool> buttons;
    std::size_t messages;

    bool operator==(const Owned &o) const
    {
        return image == o.image && factoryReset == o.factoryReset && block == o.block
            && acknowledged == o.acknowledged && action == o.action
            && currentBlock == o.currentBlock && buttons == o.buttons && messages == o.messages;
    }
};

// Waits up to five seconds for flag, on whichever thread.
bool waitFor(const std::atomic<bool> &flag)
{
    QElapsedTimer waited;
    waited.start();
    while (!flag && waited.elapsed() < 5000)
        QThread::yieldCurrentThread();
    return flag;
}

// A ready that the reading thread holds in its hands, text in front of it,
// until the boot-mode request is being written; then the write fails once
// the ready's steps have begun. So the GUI thread ends the run while the
// reading thread is in them. The flags are static, so that no thread ever
// sees one being constructed.
class ReadyAgainstAFailedRequest
{
public:
    static inline std::atomic<bool> holding { false }; // the reading thread, at the text
    static inline std::atomic<bool> released { false };
    static inline std::atomic<bool> heard { false }; // "ACK (32)" emitted

    explicit ReadyAgainstAFailedRequest(MainWindow &window)
    {
        holding = released = heard = false;
        QObject::connect(
            &window, &MainWindow::emitUpdateReceive, &m_observer,
            [](const QString &text) {
                if (text == "HOLD") {
                    holding = true;
                    waitFor(released);
                }
                heard = heard || text == "ACK (32)";
            },
            Qt::DirectConnection);
    }

private:
    static ssize_t write(int fd, const void *data, std::size_t size)
    {
        if (size != sizeof kBootModeRequest || std::memcmp(data, kBootModeRequest, size) != 0)
            return SeamHook<DeviceWrite>::original()(fd, data, size);
        released = true;
        waitFor(heard);
        errno = EPERM;
        return -1;
    }

    static constexpr unsigned char kBootModeRequest[] = { 0x10, 0x66 };
    const QObject m_observer;
    const SeamHook<DeviceWrite> m_hook { deviceWrite, write };
};

} // namespace

Q_DECLARE_METATYPE(Before)

// Before a Flash or Factory Reset has asked for boot mode, and after its run
// has ended, the chip's replies belong to no run.
class tst_OutsideRun : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void replyTouchesNoRun_data();
    void replyTouchesNoRun();
    void replyWhileFlashReadsTheImageTouchesNoRun_data();
    void replyWhileFlashReadsTheImageTouchesNoRun();
    void readyReadBeforeAFailedRequestDrivesNoRun();

private:
    void bringAbout(Before before);
    Owned owned() const;

    std::unique_ptr<WindowRig> rig;
};

void tst_OutsideRun::init() { rig = std::make_unique<WindowRig>(); }

void tst_OutsideRun::cleanup()
{
    QVERIFY(rig->onlyTheWindowIsVisible());
    rig.reset();
}

Owned tst_OutsideRun::owned() const
{
    Owned o { buffer.held(),
              reset.load(),
              currentpacket.load(),
              acknowledgedBlocks.load(),
              rig->child<QLabel>("label_Action")->text(),
              rig->child<QLabel>("label_CurrenBlock")->text(),
              {},
              rig->sim().messages().size() };
    for (const char *name : WindowRig::kButtons)
        o.buttons << rig->child<QPushButton>(name)->isEnabled();
    return o;
}

void tst_OutsideRun::bringAbout(Before before)
{
    QVERIFY(rig->openPort());
    if (before == Before::NoRun)
        return;
    QVERIFY(rig->loadFirmware(rig->writeImage(WindowRig::patternImage(3 * 256))));
    std::optional<RefusedWrites> refused;
    if (before == Before::WriteFailed)
        refused.emplace(std::size_t(265), EPERM);
    if (before == Before::EarlyLeave) {
        rig->sim().script([](const BootSim::Message &m) {
            return m.kind == Kind::Block && m.block == 2
                ? BootSim::Action {}.then(BootSim::ack(0x35))
                : BootSim::reply(m);
        });
    }
    rig->click("pushButtonSend");
    QVERIFY(rig->waitWhileMoving([this] { return rig->buttonsEnabled(true); }));
    QTRY_VERIFY(rig->lineQuietFor(300ms));
    rig->sim().script(nullptr);
}

void tst_OutsideRun::replyTouchesNoRun_data()
{
    QTest::addColumn<Before>("before");
    QTest::addColumn<int>("code");
    QTest::addColumn<QStringList>("said"); // in the send log

    const QStringList nothing;
    const QStringList ignored { "Ignored ACK (33): no firmware block to send" };
    QTest::newRow("leave, no run since start") << Before::NoRun << 0x35 << nothing;
    QTest::newRow("leave, after a completed flash") << Before::CompletedFlash << 0x35 << nothing;
    QTest::newRow("leave, after a refused write") << Before::WriteFailed << 0x35 << nothing;
    QTest::newRow("leave, after an early leave") << Before::EarlyLeave << 0x35 << nothing;
    QTest::newRow("block written, after a completed flash")
        << Before::CompletedFlash << 0x33 << ignored;
    QTest::newRow("ready, after a completed flash")
        << Before::CompletedFlash << 0x32
        << QStringList { "Ignored ACK (32): no firmware block to send" };
}

void tst_OutsideRun::replyTouchesNoRun()
{
    QFETCH(Before, before);
    QFETCH(int, code);
    QFETCH(QStringList, said);

    bringAbout(before);
    if (QTest::currentTestFailed())
        return;
    const Owned was = owned();
    const QStringList sendLog = rig->sendLinesAfterOpen();
    const QString ack = QString("ACK (%1)").arg(code, 0, 16);

    QStringList heard = rig->receiveLines();
    heard.removeAll(QString()); // an empty log reads as one empty line
    rig->sim().send(BootSim::ack(std::uint8_t(code)));
    QTRY_COMPARE(rig->receiveLines(), heard + QStringList({ ack }));
    // Whatever the reply's handler asked of the window is done before this shows.
    rig->sim().send("END");
    QTRY_COMPARE(rig->receiveLines(), heard + QStringList({ ack, "END" }));

    QVERIFY(owned() == was);
    QCOMPARE(rig->sendLinesAfterOpen(), sendLog + said);
    QVERIFY2(rig->sim().errors().empty(), rig->sim().errorsText().c_str());
}

void tst_OutsideRun::replyWhileFlashReadsTheImageTouchesNoRun_data()
{
    QTest::addColumn<int>("code");
    QTest::newRow("leave") << 0x35;
    QTest::newRow("block written") << 0x33;
}

// The reply is handled on the reading thread while the Flash action reads the
// image on the GUI thread; the run that follows starts as if it had not come.
void tst_OutsideRun::replyWhileFlashReadsTheImageTouchesNoRun()
{
    QFETCH(int, code);

    const Bytes image = WindowRig::patternImage(kMaxBlocks * std::size_t(kBlockSize) / 4);
    const QString path = rig->writeImage(image);
    rig->sim().script([](const BootSim::Message &) { return BootSim::silence(); });
    QVERIFY(rig->openPort());
    QVERIFY(rig->loadFirmware(path));
    std::atomic<bool> heard { false };
    const QObject observer;
    connect(
        &rig->window(), &MainWindow::emitUpdateReceive, &observer,
        [&](const QString &text) { heard = heard || text.startsWith("ACK"); },
        Qt::DirectConnection);
    bool sent = false;
    connect(rig->child<QPlainTextEdit>("plainTextEditSend"), &QPlainTextEdit::textChanged,
            &observer, [&] {
                if (sent || rig->sendLinesAfterOpen().last() != "Reading...")
                    return;
                sent = true;
                rig->sim().send(BootSim::ack(std::uint8_t(code)));
                QElapsedTimer waited;
                waited.start();
                while (!heard && waited.elapsed() < 5000)
                    QThread::yieldCurrentThread();
            });
    rig->click("pushButtonSend");
    QVERIFY(heard);
    QVERIFY(rig->sim().waitForMessages(2, 5000ms));
    rig->sim().send("END");
    QTRY_COMPARE(rig->receiveLines().last(), QString("END"));

    QCOMPARE(rig->sim().kinds(), (std::vector<Kind> { Kind::FirmwareInfo, Kind::BootMode }));
    QCOMPARE(rig->receiveLines(), QStringList({ QString("ACK (%1)").arg(code, 0, 16), "END" }));
    QStringList said { "Reading...", "File: " + path + " ",
                       QString("Size: %1 Bytes").arg(image.size()),
                       QString("Blocks to transfer: %1").arg(fullpacketUi.load()),
                       "Requesting boot mode..." };
    if (code == 0x33)
        said << "Ignored ACK (33): no firmware block to send";
    QCOMPARE(rig->sendLinesAfterOpen(), said);
    QCOMPARE(rig->child<QLabel>("label_Action")->text(), QString("Requesting boot mode..."));
    QVERIFY(rig->buttonsEnabled(false));
    QVERIFY(buffer.held());
    QCOMPARE(imageHeld(qsizetype(image.size())),
             QByteArray(reinterpret_cast<const char *>(image.data()), qsizetype(image.size())));
}

// A ready read before the boot-mode request went out, and handled while the
// request fails, answers nothing: the run ends on the GUI thread, and the
// Flash clicked at once runs as if the ready had never come.
void tst_OutsideRun::readyReadBeforeAFailedRequestDrivesNoRun()
{
    const Bytes image = WindowRig::patternImage(3 * 256);
    QVERIFY(rig->openPort());
    QVERIFY(rig->loadFirmware(rig->writeImage(image)));
    {
        const ReadyAgainstAFailedRequest race(rig->window());
        Bytes held = BootSim::text("HOLD");
        const Bytes ready = BootSim::ack(0x32);
        held.insert(held.end(), ready.begin(), ready.end());
        rig->sim().send(held);
        QTRY_VERIFY(ReadyAgainstAFailedRequest::holding);
        rig->click("pushButtonSend");
        QVERIFY(ReadyAgainstAFailedRequest::heard);
    }
    QVERIFY(rig->buttonsEnabled(true));
    QTRY_VERIFY(rig->sendLinesAfterOpen().contains(
        "Ignored ACK (32): it came in before the last message went out"));
    QVERIFY(rig->sendLinesAfterOpen().contains(
        "Write failed, run stopped (code 17: write failed error)"));
    QVERIFY(!buffer.held());
    QVERIFY(!running);

    const int before = int(rig->sendLinesAfterOpen().size());
    rig->click("pushButtonSend");
    QVERIFY(rig->waitForRunEnd());
    QCOMPARE(rig->child<QLabel>("label_Action")->text(), QString("Flashing completed."));
    QCOMPARE(rig->sim().kinds(),
             (std::vector<Kind> { Kind::FirmwareInfo, Kind::BootMode, Kind::Block, Kind::Block,
                                  Kind::LastBlock, Kind::Cmd34, Kind::Cmd35 }));
    QVERIFY2(rig->sim().errors().empty(), rig->sim().errorsText().c_str());
    QCOMPARE(rig->sim().image(), image);
    QCOMPARE(rig->sendLinesAfterOpen().mid(before).count("Bootloader ready to receive..."), 1);
}

QTEST_MAIN(tst_OutsideRun)
#include "tst_outsiderun.moc"
