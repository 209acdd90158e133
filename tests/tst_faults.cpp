#include "bootsim.h"
#include "dialogs.h"
#include "flashstate.h"
#include "lostline.h"
#include "mainwindow.h"
#include "ptypair.h"
#include "refusedwrites.h"
#include "windowrig.h"

#include <QAction>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;
using Kind = BootSim::Kind;
using Bytes = BootSim::Bytes;

namespace {

constexpr qint64 kPromptMs = 2000;
constexpr int kBeatMs = 20;

// Messages 0 and 1 are the firmware-information and boot-mode requests.
constexpr std::size_t kFirstBlockIndex = 2;

// Line noise that never starts a frame, so only the acknowledgements mixed
// into it can move the run.
Bytes garbage(std::size_t size)
{
    Bytes bytes(size);
    std::uint32_t state = 12345;
    for (std::uint8_t &b : bytes) {
        state = state * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(state >> 16);
        if (b == 0x55)
            b = 0x54;
    }
    return bytes;
}

// How a good firmware file is spoiled between Load File and Flash.
enum class Spoil { Emptied, Directory, Fifo, TooLarge, Deleted, Unreadable };

constexpr qint64 kTooLarge = 65535LL * 256 + 1; // one byte past the last block number

// Root reads files whatever their mode. This thread (the one that reads the
// image) then takes an ordinary user's file-system identity, so that a mode of
// 000 counts as it does for a technician.
class OrdinaryFileUser
{
public:
    static constexpr uid_t kNobody = 65534;

    OrdinaryFileUser() : m_old(static_cast<uid_t>(setfsuid(kNobody))) { }
    ~OrdinaryFileUser() { setfsuid(m_old); }
    OrdinaryFileUser(const OrdinaryFileUser &) = delete;
    OrdinaryFileUser &operator=(const OrdinaryFileUser &) = delete;

    // Taking the identity needs CAP_SETUID, which a container may withhold.
    static bool possible()
    {
        const OrdinaryFileUser probe;
        return setfsuid(static_cast<uid_t>(-1)) == int(kNobody);
    }

private:
    uid_t m_old;
};

bool canOpen(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK);
    if (fd >= 0)
        ::close(fd);
    return fd >= 0;
}

// Only the file's own mode may stop the reading, not its folder's: the rig's
// folder is opened to others, but the folders above it are left as they are.
bool reachableByOrdinaryUser(const QString &path)
{
    const auto reachable = QFile::ExeGroup | QFile::ReadGroup | QFile::ExeOther | QFile::ReadOther;
    const QString folder = QFileInfo(path).path();
    if (!QFile::setPermissions(folder, QFile::permissions(folder) | reachable))
        return false;
    const OrdinaryFileUser user;
    return canOpen(path);
}

} // namespace

Q_DECLARE_METATYPE(Spoil)
Q_DECLARE_METATYPE(BootSim::Kind)

class tst_Faults : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void silentBootloaderLeavesTheWindowResponsive();
    void closingCutsShortAReadOfManyReplies();
    void unpluggedAdapterEndsTheRunAndTheNextPortFlashes_data();
    void unpluggedAdapterEndsTheRunAndTheNextPortFlashes();
    void lostLineOutsideARunClosesThePort_data();
    void lostLineOutsideARunClosesThePort();
    void refusedWriteEndsTheRun_data();
    void refusedWriteEndsTheRun();
    void garbledLineNeitherCrashesNorSendsOutsideTheImage();
    void refusesSpoiledFileAndWritesNothing_data();
    void refusesSpoiledFileAndWritesNothing();

private:
    QString lastReceiveLine() const;
    void spoil(Spoil how, const QString &path);

    std::unique_ptr<WindowRig> rig;
    std::unique_ptr<PtyPair> newPty;
    std::unique_ptr<BootSim> newSim;
};

void tst_Faults::init() { rig = std::make_unique<WindowRig>(); }

void tst_Faults::cleanup()
{
    QVERIFY(rig->onlyTheWindowIsVisible());
    rig.reset();
    newSim.reset();
    newPty.reset();
}

QString tst_Faults::lastReceiveLine() const { return rig->receiveLines().last(); }

void tst_Faults::silentBootloaderLeavesTheWindowResponsive()
{
    // Blocks 1 and 2 are acknowledged, block 3 never is.
    rig->sim().script(BootSim::silentFrom(kFirstBlockIndex + 2));
    QVERIFY(rig->openPort());
    QVERIFY(rig->loadFirmware(rig->writeImage(WindowRig::patternImage(5 * 256))));
    rig->click("pushButtonSend");
    QVERIFY(
        rig->waitWhileMoving([&] { return rig->sim().kinds().size() == kFirstBlockIndex + 3; }));

    int beats = 0;
    QTimer heartbeat;
    connect(&heartbeat, &QTimer::timeout, [&beats] { ++beats; });
    heartbeat.start(kBeatMs);
    QElapsedTimer waited;
    waited.start();
    rig->sim().send("STILL HERE");
    QTRY_COMPARE(lastReceiveLine(), QString("STILL HERE"));
    const auto box = ModalAnswer::closeMessageBox();
    rig->child<QAction>("actionAbout")->trigger();
    QCOMPARE(box->count(), 1);
    QTRY_VERIFY(waited.elapsed() >= 1000);
    // A GUI thread held up for half the time would miss half the beats.
    QVERIFY2(beats >= 1000 / kBeatMs / 2,
             qPrintable(QString("%1 beats in %2 ms").arg(beats).arg(waited.elapsed())));

    QCOMPARE(rig->sim().kinds().size(), kFirstBlockIndex + 3);
    QVERIFY(rig->buttonsEnabled(false));
    QElapsedTimer closing;
    closing.start();
    rig->closeWindow();
    QVERIFY2(closing.elapsed() < kPromptMs, qPrintable(QString::number(closing.elapsed())));
}

// Each ready holds the reading thread for its pause, and closing the window
// waits for the reading thread: ten in one read would hold it for eleven
// seconds.
void tst_Faults::closingCutsShortAReadOfManyReplies()
{
    Bytes readies;
    for (int i = 0; i < 10; ++i) {
        const Bytes ready = BootSim::ack(0x32);
        readies.insert(readies.end(), ready.begin(), ready.end());
    }
    rig->sim().script([readies](const BootSim::Message &m) {
        return m.kind == Kind::BootMode ? BootSim::Action().then(readies) : BootSim::silence();
    });
    QVERIFY(rig->openPort());
    QVERIFY(rig->loadFirmware(rig->writeImage(WindowRig::patternImage(3 * 256))));
    rig->click("pushButtonSend");
    QTRY_COMPARE(rig->receiveLines().first(), QString("ACK (32)"));

    QElapsedTimer closing;
    closing.start();
    rig->closeWindow();
    QVERIFY2(closing.elapsed() < kPromptMs, qPrintable(QString::number(closing.elapsed())));
}

void tst_Faults::unpluggedAdapterEndsTheRunAndTheNextPortFlashes_data()
{
    QTest::addColumn<bool>("factoryReset");
    QTest::addColumn<Kind>("at"); // the message on whose arrival the adapter goes
    QTest::addColumn<int>("block"); // of that kind, 0 for any
    QTest::addColumn<bool>("readyFirst"); // acknowledge it first, then go during the pause

    QTest::newRow("during the pause after ready") << false << Kind::BootMode << 0 << true;
    QTest::newRow("between two blocks") << false << Kind::Block << 2 << false;
    QTest::newRow("after the last block") << false << Kind::LastBlock << 0 << false;
    QTest::newRow("during a factory reset") << true << Kind::Cmd36 << 0 << false;
}

void tst_Faults::unpluggedAdapterEndsTheRunAndTheNextPortFlashes()
{
    QFETCH(bool, factoryReset);
    QFETCH(Kind, at);
    QFETCH(int, block);
    QFETCH(bool, readyFirst);

    rig->sim().script([=](const BootSim::Message &m) {
        if (m.kind != at || (block != 0 && m.block != block))
            return BootSim::reply(m);
        BootSim::Action unplug = readyFirst ? BootSim::reply(m) : BootSim::Action {};
        unplug.hangUp = true;
        unplug.hangUpGap = 300ms; // the pause after ready is 1 s
        return unplug;
    });
    const Bytes image = WindowRig::patternImage(4 * 256 - 17);
    const QString path = rig->writeImage(image);
    QVERIFY(rig->openPort());
    QVERIFY(rig->loadFirmware(path));
    rig->click(factoryReset ? "pushButtonReset" : "pushButtonSend");
    QVERIFY(rig->waitWhileMoving([&] {
        return rig->sim().hungUp() && rig->buttonsEnabled(true)
            && rig->sendLinesAfterOpen().last() == "Port closed...";
    }));

    // Natively the window's idle second costs a few milliseconds of CPU.
    checkLostLineEndedTheRun(*rig, 100ms);
    if (QTest::currentTestFailed())
        return;

    newPty = std::make_unique<PtyPair>();
    newSim = std::make_unique<BootSim>(*newPty);
    rig->usePort(*newPty);
    QVERIFY(rig->openPort(*newSim));
    QCOMPARE(rig->sendLinesAfterOpen().last(), QString("Port open ready to flash KZ73c..."));
    rig->click("pushButtonSend");
    QVERIFY(rig->waitForRunEnd());
    QCOMPARE(newSim->kinds(),
             (std::vector<Kind> { Kind::FirmwareInfo, Kind::BootMode, Kind::Block, Kind::Block,
                                  Kind::Block, Kind::LastBlock, Kind::Cmd34, Kind::Cmd35 }));
    QVERIFY2(newSim->errors().empty(), newSim->errorsText().c_str());
    QCOMPARE(newSim->image(), image);
}

void tst_Faults::lostLineOutsideARunClosesThePort_data()
{
    QTest::addColumn<QString>("run"); // the button of the run that ended before, if any

    QTest::newRow("before any run") << QString();
    QTest::newRow("after a completed flash") << "pushButtonSend";
    QTest::newRow("after a completed factory reset") << "pushButtonReset";
}

// Every end of a run, not only a fault, ends it for the lost line too.
void tst_Faults::lostLineOutsideARunClosesThePort()
{
    QFETCH(QString, run);

    QVERIFY(rig->openPort());
    QVERIFY(rig->loadFirmware(rig->writeImage(WindowRig::patternImage(300))));
    if (!run.isEmpty()) {
        rig->click(qPrintable(run));
        QVERIFY(rig->waitForRunEnd());
    }
    const QStringList before = rig->sendLinesAfterOpen();
    const QString action = rig->child<QLabel>("label_Action")->text();
    rig->sim().unplug();
    QTRY_COMPARE(rig->child<QPushButton>("pushButtonOpen")->text(), QString("Open Port"));
    QCOMPARE(rig->sendLinesAfterOpen().mid(before.size()),
             (QStringList { "Connection lost (code 12: not exist error)", "Port closed..." }));
    QCOMPARE(rig->child<QLabel>("label_Action")->text(), action);
    QVERIFY(rig->buttonsEnabled(true));

    const auto box = ModalAnswer::closeMessageBox();
    rig->click("pushButtonSend");
    QCOMPARE(box->text(), QString("Please open serial port first!"));
    QCOMPARE(rig->sendLinesAfterOpen().size(), before.size() + 2);
    QVERIFY(!buffer.held());
}

void tst_Faults::refusedWriteEndsTheRun_data()
{
    QTest::addColumn<int>("size"); // of the write that fails
    QTest::addColumn<int>("error"); // its errno
    QTest::addColumn<bool>("gone"); // the device is gone: a lost line
    QTest::addColumn<std::size_t>("messagesBefore"); // that got through, firmware information first

    constexpr int kImage = 2 * 256 + 88;
    QTest::newRow("boot-mode request") << 2 << EPERM << false << std::size_t(1);
    QTest::newRow("block frame") << 265 << EPERM << false << std::size_t(2);
    QTest::newRow("last-block frame") << kImage - 512 + 9 << EPERM << false << std::size_t(4);
    QTest::newRow("command frame") << 8 << EPERM << false << std::size_t(5);
    QTest::newRow("boot-mode request, device gone") << 2 << EIO << true << std::size_t(1);
    QTest::newRow("block frame, device gone (EIO)") << 265 << EIO << true << std::size_t(2);
    QTest::newRow("block frame, device gone (ENODEV)") << 265 << ENODEV << true << std::size_t(2);
    QTest::newRow("block frame, device gone (ENXIO)") << 265 << ENXIO << true << std::size_t(2);
}

// A line that is still there stays open and works on; a device that is gone
// is a lost line.
void tst_Faults::refusedWriteEndsTheRun()
{
    QFETCH(int, size);
    QFETCH(int, error);
    QFETCH(bool, gone);
    QFETCH(std::size_t, messagesBefore);

    QVERIFY(rig->openPort());
    QVERIFY(rig->loadFirmware(rig->writeImage(WindowRig::patternImage(2 * 256 + 88))));
    std::optional<RefusedWrites> refused;
    refused.emplace(std::size_t(size), error);
    rig->click("pushButtonSend");
    const QString open = gone ? "Open Port" : "Close Port";
    QVERIFY(rig->waitWhileMoving([&] {
        return rig->buttonsEnabled(true)
            && rig->child<QPushButton>("pushButtonOpen")->text() == open;
    }));

    const QString stopped
        = gone ? kLineLost : QString("Write failed, run stopped (code 17: write failed error)");
    QCOMPARE(rig->sendLinesAfterOpen().count(stopped), 1);
    QCOMPARE(rig->child<QLabel>("label_Action")->text(), stopped);
    QStringList tail { stopped };
    if (gone)
        tail << "Port closed...";
    QCOMPARE(rig->sendLinesAfterOpen().mid(rig->sendLinesAfterOpen().size() - tail.size()), tail);
    QVERIFY(!buffer.held());
    QVERIFY(!lastpack);
    QTRY_VERIFY(rig->lineQuietFor(500ms));
    QCOMPARE(rig->sim().messages().size(), messagesBefore);

    if (!gone) {
        // The chip is still heard, and the next Flash goes straight to it.
        refused.reset();
        rig->sim().send("STILL HERE");
        QTRY_COMPARE(lastReceiveLine(), QString("STILL HERE"));
        const auto box = ModalAnswer::closeMessageBox();
        rig->click("pushButtonSend");
        QVERIFY(rig->waitForRunEnd());
        QCOMPARE(box->count(), 0);
        QCOMPARE(rig->sim().kinds().at(messagesBefore), Kind::BootMode);
    }

    QElapsedTimer closing;
    closing.start();
    rig->closeWindow();
    QVERIFY2(closing.elapsed() < kPromptMs, qPrintable(QString::number(closing.elapsed())));
}

// Replies cut apart by a quiet line, repeated, buried in noise, and a "boot
// mode left" in the middle of the image; then the line behaves again. A ready
// repeated within the second before block 1 came before it and answers
// nothing; one that comes after block 1 starts again from block 1, which the
// chip then answers the second time.
void tst_Faults::garbledLineNeitherCrashesNorSendsOutsideTheImage()
{
    auto blockOnes = std::make_shared<int>(0);
    rig->sim().script([blockOnes](const BootSim::Message &m) {
        // Longer than the program waits for the rest of a cut reply.
        constexpr auto apart = 350ms;
        const Bytes ready = BootSim::ack(0x32);
        switch (m.kind) {
        case Kind::FirmwareInfo:
            return BootSim::Action {}
                .then(garbage(6000))
                .then(BootSim::text("\r\nERR 7\r\n"))
                .then(garbage(3000))
                .then(BootSim::text("FLOOD END"), apart);
        case Kind::BootMode:
            return BootSim::Action {}
                .then(BootSim::text("BOOT\r\n"))
                .then(BootSim::split(ready, 3, apart))
                .then(ready, apart)
                .then(ready, apart);
        case Kind::Block:
            if (m.block == 1 && ++*blockOnes == 1)
                return BootSim::Action {}.then(ready, apart);
            if (m.block == 2)
                return BootSim::Action {}
                    .then(garbage(5000))
                    .then(BootSim::ack(0x33, 2), apart)
                    .then(garbage(700));
            if (m.block == 3) // of 4: leave boot mode with a block to go, then acknowledge it
                return BootSim::Action {}
                    .then(BootSim::ack(0x35), apart)
                    .then(BootSim::ack(0x33, 3), apart);
            return BootSim::reply(m);
        default:
            return BootSim::reply(m);
        }
    });
    const Bytes image = WindowRig::patternImage(4 * 256 - 17);
    QVERIFY(rig->openPort());
    QTRY_COMPARE_WITH_TIMEOUT(lastReceiveLine(), QString("FLOOD END"), 5000);
    QVERIFY(rig->loadFirmware(rig->writeImage(image)));
    rig->click("pushButtonSend");
    QVERIFY(rig->waitWhileMoving([&] {
        return rig->buttonsEnabled(true)
            && rig->child<QLabel>("label_Action")
                   ->text()
                   .startsWith("Chip left boot mode early: flashing incomplete");
    }));
    QTRY_VERIFY_WITH_TIMEOUT(rig->lineQuietFor(1500ms), 10000);
    QVERIFY(rig->sendLinesAfterOpen().contains(
        "Ignored ACK (32): it came in before the last message went out"));

    QVERIFY(!buffer.held());
    for (const BootSim::Message &m : rig->sim().messages()) {
        QVERIFY2(m.kind != Kind::Unknown, "the program wrote bytes that form no message");
        if (m.kind != Kind::Block && m.kind != Kind::LastBlock)
            continue;
        QVERIFY(m.block >= 1);
        const auto offset = static_cast<std::size_t>(m.block - 1) * 256;
        QVERIFY2(offset + std::size_t(m.length) <= image.size(),
                 qPrintable(QString::number(m.block)));
        QVERIFY2(std::equal(m.bytes.begin() + 7, m.bytes.end() - 2, image.begin() + long(offset)),
                 qPrintable(QString("block %1 carries other bytes").arg(m.block)));
    }

    const std::size_t chaosMessages = rig->sim().messages().size();
    const std::size_t chaosErrors = rig->sim().errors().size();
    rig->sim().script(nullptr);
    rig->child<QLabel>("label_Action")->clear();
    rig->click("pushButtonSend");
    QVERIFY(rig->waitForRunEnd());
    const std::vector<Kind> kinds = rig->sim().kinds();
    QCOMPARE(std::vector<Kind>(kinds.begin() + long(chaosMessages), kinds.end()),
             (std::vector<Kind> { Kind::BootMode, Kind::Block, Kind::Block, Kind::Block,
                                  Kind::LastBlock, Kind::Cmd34, Kind::Cmd35 }));
    const std::vector<std::string> errors = rig->sim().errors();
    QVERIFY2(errors.size() == chaosErrors, rig->sim().errorsText().c_str());
    QCOMPARE(rig->sim().image(), image);
}

void tst_Faults::refusesSpoiledFileAndWritesNothing_data()
{
    QTest::addColumn<Spoil>("how");
    QTest::addColumn<QStringList>("lines"); // after "Reading...", %1 the path

    const QString cannotOpen = "Unable to open file %1";
    const QString notRegular = "Not a regular file %1";
    QTest::newRow("emptied") << Spoil::Emptied
                             << QStringList { "File: %1 ", "Size: 0 Bytes", "Blocks to transfer: 0",
                                              "Empty firmware file" };
    QTest::newRow("replaced by a directory") << Spoil::Directory << QStringList { notRegular };
    QTest::newRow("replaced by a FIFO") << Spoil::Fifo << QStringList { notRegular };
    QTest::newRow("grown past 65535 blocks")
        << Spoil::TooLarge
        << QStringList { "File: %1 ", QString("Size: %1 Bytes").arg(kTooLarge),
                         "Blocks to transfer: 65536",
                         "Firmware file too large (max 65535 blocks)" };
    QTest::newRow("deleted") << Spoil::Deleted << QStringList { cannotOpen };
    QTest::newRow("made unreadable") << Spoil::Unreadable << QStringList { cannotOpen };
}

void tst_Faults::spoil(Spoil how, const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    switch (how) {
    case Spoil::Emptied:
        QVERIFY(QFile::resize(path, 0));
        break;
    case Spoil::Directory:
        QVERIFY(QFile::remove(path));
        QVERIFY(QDir().mkdir(path));
        break;
    case Spoil::Fifo:
        QVERIFY(QFile::remove(path));
        QCOMPARE(::mkfifo(name.constData(), 0644), 0);
        break;
    case Spoil::TooLarge:
        QVERIFY(QFile::resize(path, kTooLarge)); // sparse: nothing is written
        break;
    case Spoil::Deleted:
        QVERIFY(QFile::remove(path));
        break;
    case Spoil::Unreadable:
        QCOMPARE(::chmod(name.constData(), 0), 0);
        break;
    }
}

void tst_Faults::refusesSpoiledFileAndWritesNothing()
{
    QFETCH(Spoil, how);
    QFETCH(QStringList, lines);

    const bool asOrdinaryUser = how == Spoil::Unreadable && ::geteuid() == 0;
    if (asOrdinaryUser && !OrdinaryFileUser::possible())
        QSKIP("root may not take an ordinary file-system identity here, and no file mode "
              "keeps root from reading");

    const QString path = rig->writeImage(WindowRig::patternImage(300));
    if (asOrdinaryUser && !reachableByOrdinaryUser(path))
        QSKIP("an ordinary user cannot reach the temporary directory (a private TMPDIR?), so "
              "the file's own mode cannot be what stops the reading");
    QVERIFY(rig->openPort());
    QVERIFY(rig->loadFirmware(path));
    spoil(how, path);
    if (QTest::currentTestFailed())
        return;
    {
        std::optional<OrdinaryFileUser> user;
        if (asOrdinaryUser)
            user.emplace();
        if (how == Spoil::Unreadable)
            QVERIFY2(!canOpen(path), "the file can still be read");
        rig->click("pushButtonSend");
    }

    QStringList expected { "Reading..." };
    for (const QString &line : lines)
        expected << (line.contains("%1") ? line.arg(path) : line);
    expected << "Firmware file read error";
    QCOMPARE(rig->sendLinesAfterOpen(), expected);
    QCOMPARE(rig->child<QLabel>("label_Action")->text(), QString("Firmware file read error"));
    QVERIFY(rig->buttonsEnabled(true));
    QVERIFY(!buffer.held());

    // Writes are in order on the line: a second open's request right behind
    // the first proves the refused flash wrote nothing in between.
    rig->click("pushButtonOpen");
    QVERIFY(rig->openPort());
    QCOMPARE(rig->sim().kinds(), (std::vector<Kind> { Kind::FirmwareInfo, Kind::FirmwareInfo }));
}

QTEST_MAIN(tst_Faults)
#include "tst_faults.moc"
