#include "bootsim.h"
#include "dialogs.h"
#include "flashstate.h"
#include "mainwindow.h"
#include "ptypair.h"

#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

using namespace std::chrono_literals;
using Kind = BootSim::Kind;
using Bytes = BootSim::Bytes;

namespace {

constexpr int kRunTimeoutMs = 30000;
constexpr qint64 kPromptMs = 2000;
constexpr int kBeatMs = 20;
const char *const kButtons[] = { "pushButtonSend", "pushButtonLoadFirmware", "pushButtonReset",
                                 "pushButtonOpen", "pushButtonClear" };

// Messages 0 and 1 are the firmware-information and boot-mode requests.
constexpr std::size_t kFirstBlockIndex = 2;

Bytes patternImage(int size)
{
    Bytes image(static_cast<std::size_t>(size));
    for (int i = 0; i < size; ++i)
        image[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>((i * 7 + i / 256) & 0xFF);
    return image;
}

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

std::chrono::milliseconds processCpuTime()
{
    timespec now {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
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

} // namespace

Q_DECLARE_METATYPE(Spoil)

class tst_Faults : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void silentBootloaderLeavesTheWindowResponsive();
    void unpluggedDeviceNeitherSpinsNorSpoilsTheNextPort();
    void garbledLineNeitherCrashesNorSendsOutsideTheImage();
    void refusesSpoiledFileAndWritesNothing_data();
    void refusesSpoiledFileAndWritesNothing();

private:
    template<typename T> T *child(const char *name) const
    {
        T *found = window->findChild<T *>(name);
        if (!found)
            qFatal("no child %s", name);
        return found;
    }
    void choosePort(const PtyPair &line);
    void openPort(const BootSim &line);
    QString writeImage(const Bytes &image);
    void loadFirmware(const QString &path);
    void click(const char *button);
    void enableButtons();
    bool runFinished() const;
    QStringList sendLinesAfterOpen() const;
    QString lastReceiveLine() const;
    bool buttonsEnabled(bool enabled) const;
    bool lineQuietFor(std::chrono::milliseconds quiet) const;
    void spoil(Spoil how, const QString &path);

    QTemporaryDir dir;
    std::unique_ptr<PtyPair> pty;
    std::unique_ptr<BootSim> sim;
    std::unique_ptr<PtyPair> newPty;
    std::unique_ptr<BootSim> newSim;
    std::unique_ptr<MainWindow> window;
};

void tst_Faults::init()
{
    pty = std::make_unique<PtyPair>();
    sim = std::make_unique<BootSim>(*pty);
    window = std::make_unique<MainWindow>();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    choosePort(*pty);
}

void tst_Faults::cleanup()
{
    QVERIFY(onlyTheseWindowsVisible({ window.get() }));
    window.reset();
    newSim.reset();
    newPty.reset();
    sim.reset();
    pty.reset();
    buffer.reset();
    lastpack.reset();
    fileName.clear();
    fullpacketUi = 0;
    currentpacket = 1;
    reset = false;
}

void tst_Faults::choosePort(const PtyPair &line)
{
    auto *ports = child<QComboBox>("comboBoxPortName");
    ports->clear();
    ports->addItem(QString::fromStdString(line.slaveName()));
}

void tst_Faults::openPort(const BootSim &line)
{
    const std::size_t before = line.messages().size();
    // A refused open shows a box; closing it keeps the failure readable.
    std::unique_ptr<ModalAnswer> box(ModalAnswer::closeMessageBox(nullptr));
    click("pushButtonOpen");
    QVERIFY2(!box->answered(), qPrintable(box->text()));
    QCOMPARE(child<QPushButton>("pushButtonOpen")->text(), QString("Close Port"));
    QVERIFY(line.waitForMessages(before + 1, 2s));
    QCOMPARE(line.kinds().back(), Kind::FirmwareInfo);
}

QString tst_Faults::writeImage(const Bytes &image)
{
    static int serial = 0;
    QFile file(dir.filePath(QString("image%1.bin").arg(++serial)));
    if (!file.open(QIODevice::WriteOnly))
        qFatal("cannot write the image");
    file.write(reinterpret_cast<const char *>(image.data()), qint64(image.size()));
    return file.fileName();
}

void tst_Faults::loadFirmware(const QString &path)
{
    std::unique_ptr<ModalAnswer> dialog(ModalAnswer::chooseFile(nullptr, path));
    click("pushButtonLoadFirmware");
    QVERIFY(dialog->answered());
    QCOMPARE(child<QLabel>("labelFirmware_1")->text(), path);
}

void tst_Faults::click(const char *button)
{
    QTest::mouseClick(child<QPushButton>(button), Qt::LeftButton);
}

// With no time-out, a run whose bootloader is gone never ends and keeps the
// buttons disabled until the program is quit; a test that goes on from there
// enables them itself.
void tst_Faults::enableButtons()
{
    for (const char *name : kButtons)
        child<QPushButton>(name)->setEnabled(true);
}

bool tst_Faults::runFinished() const
{
    return child<QLabel>("label_Action")->text() == "Flashing completed." && buttonsEnabled(true);
}

QStringList tst_Faults::sendLinesAfterOpen() const
{
    QStringList lines = child<QPlainTextEdit>("plainTextEditSend")->toPlainText().split('\n');
    if (!lines.isEmpty() && lines.first() == "Port open ready to flash KZ73c...")
        lines.removeFirst();
    return lines;
}

QString tst_Faults::lastReceiveLine() const
{
    return child<QPlainTextEdit>("plainTextEditReceive")->toPlainText().split('\n').last();
}

bool tst_Faults::buttonsEnabled(bool enabled) const
{
    for (const char *name : kButtons) {
        if (child<QPushButton>(name)->isEnabled() != enabled)
            return false;
    }
    return true;
}

// Longer than any pause of the program: by then it has read all and answered.
bool tst_Faults::lineQuietFor(std::chrono::milliseconds quiet) const
{
    BootSim::Clock::time_point last {};
    for (const BootSim::Message &m : sim->messages())
        last = std::max(last, m.lastByte);
    for (const BootSim::Written &w : sim->written())
        last = std::max(last, w.at);
    return BootSim::Clock::now() - last >= quiet;
}

void tst_Faults::silentBootloaderLeavesTheWindowResponsive()
{
    // Blocks 1 and 2 are acknowledged, block 3 never is.
    sim->script(BootSim::silentFrom(kFirstBlockIndex + 2));
    openPort(*sim);
    loadFirmware(writeImage(patternImage(5 * 256)));
    click("pushButtonSend");
    QTRY_VERIFY_WITH_TIMEOUT(sim->kinds().size() == kFirstBlockIndex + 3, kRunTimeoutMs);

    int beats = 0;
    QTimer heartbeat;
    connect(&heartbeat, &QTimer::timeout, [&beats] { ++beats; });
    heartbeat.start(kBeatMs);
    QElapsedTimer waited;
    waited.start();
    sim->send("STILL HERE");
    QTRY_COMPARE(lastReceiveLine(), QString("STILL HERE"));
    std::unique_ptr<ModalAnswer> box(ModalAnswer::closeMessageBox(nullptr));
    child<QAction>("actionAbout")->trigger();
    QCOMPARE(box->count(), 1);
    QTRY_VERIFY(waited.elapsed() >= 1000);
    // A GUI thread held up for half the time would miss half the beats.
    QVERIFY2(beats >= 1000 / kBeatMs / 2,
             qPrintable(QString("%1 beats in %2 ms").arg(beats).arg(waited.elapsed())));

    QCOMPARE(sim->kinds().size(), kFirstBlockIndex + 3);
    QVERIFY(buttonsEnabled(false));
    QElapsedTimer closing;
    closing.start();
    window.reset();
    QVERIFY2(closing.elapsed() < kPromptMs, qPrintable(QString::number(closing.elapsed())));
}

void tst_Faults::unpluggedDeviceNeitherSpinsNorSpoilsTheNextPort()
{
    // The adapter is pulled as block 2 arrives.
    sim->script([](const BootSim::Message &m) {
        if (m.kind != Kind::Block || m.block != 2)
            return BootSim::reply(m);
        BootSim::Action unplug;
        unplug.hangUp = true;
        return unplug;
    });
    const Bytes image = patternImage(4 * 256 - 17);
    const QString path = writeImage(image);
    openPort(*sim);
    loadFirmware(path);
    click("pushButtonSend");
    QTRY_VERIFY_WITH_TIMEOUT(sim->hungUp(), kRunTimeoutMs);

    // A reading thread that kept polling the dead line would burn a core here.
    const auto cpuBefore = processCpuTime();
    QTest::qWait(1000);
    const auto cpuUsed = processCpuTime() - cpuBefore;
    QVERIFY2(cpuUsed < 100ms, qPrintable(QString("%1 ms of CPU").arg(cpuUsed.count())));
    QVERIFY(buttonsEnabled(false));

    enableButtons();
    QElapsedTimer closing;
    closing.start();
    click("pushButtonOpen");
    QVERIFY2(closing.elapsed() < kPromptMs, qPrintable(QString::number(closing.elapsed())));
    QCOMPARE(sendLinesAfterOpen().last(), QString("Port closed..."));
    QCOMPARE(child<QPushButton>("pushButtonOpen")->text(), QString("Open Port"));

    newPty = std::make_unique<PtyPair>();
    newSim = std::make_unique<BootSim>(*newPty);
    choosePort(*newPty);
    openPort(*newSim);
    QCOMPARE(sendLinesAfterOpen().last(), QString("Port open ready to flash KZ73c..."));
    click("pushButtonSend");
    QTRY_VERIFY_WITH_TIMEOUT(runFinished(), kRunTimeoutMs);
    QCOMPARE(newSim->kinds(),
             (std::vector<Kind> { Kind::FirmwareInfo, Kind::BootMode, Kind::Block, Kind::Block,
                                  Kind::Block, Kind::LastBlock, Kind::Cmd34, Kind::Cmd35 }));
    QVERIFY2(newSim->errors().empty(), newSim->errorsText().c_str());
    QCOMPARE(newSim->image(), image);
}

// Replies split, repeated, held back behind the next one, buried in noise, and
// a "boot mode left" in the middle of the image; then the line behaves again.
void tst_Faults::garbledLineNeitherCrashesNorSendsOutsideTheImage()
{
    auto blockOnes = std::make_shared<int>(0);
    sim->script([blockOnes](const BootSim::Message &m) {
        // The program reads nothing during its pauses (300 ms after a block):
        // replies meant as chunks of their own come further apart than that.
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
            if (m.block == 1)
                return ++*blockOnes == 1 ? BootSim::held(BootSim::reply(m)) : BootSim::reply(m);
            if (m.block == 2)
                return BootSim::Action {}
                    .then(garbage(5000))
                    .then(BootSim::ack(0x33, 2), apart)
                    .then(BootSim::ack(0x33, 2));
            // Block 3 of 4: leave boot mode with a block to go, then acknowledge it.
            return BootSim::Action {}
                .then(BootSim::ack(0x35), apart)
                .then(BootSim::ack(0x33, 3), apart);
        default:
            return BootSim::reply(m);
        }
    });
    const Bytes image = patternImage(4 * 256 - 17);
    openPort(*sim);
    QTRY_COMPARE_WITH_TIMEOUT(lastReceiveLine(), QString("FLOOD END"), 5000);
    loadFirmware(writeImage(image));
    click("pushButtonSend");
    QTRY_VERIFY_WITH_TIMEOUT(runFinished(), kRunTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(lineQuietFor(1500ms), kRunTimeoutMs);

    QVERIFY(!buffer);
    for (const BootSim::Message &m : sim->messages()) {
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

    const std::size_t chaosMessages = sim->messages().size();
    const std::size_t chaosErrors = sim->errors().size();
    sim->script(nullptr);
    child<QLabel>("label_Action")->clear();
    click("pushButtonSend");
    QTRY_VERIFY_WITH_TIMEOUT(runFinished(), kRunTimeoutMs);
    const std::vector<Kind> kinds = sim->kinds();
    QCOMPARE(std::vector<Kind>(kinds.begin() + long(chaosMessages), kinds.end()),
             (std::vector<Kind> { Kind::BootMode, Kind::Block, Kind::Block, Kind::Block,
                                  Kind::LastBlock, Kind::Cmd34, Kind::Cmd35 }));
    const std::vector<std::string> errors = sim->errors();
    QVERIFY2(errors.size() == chaosErrors, errors.back().c_str());
    QCOMPARE(sim->image(), image);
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
        if (::geteuid() == 0) {
            // Only the mode set below may stop the reading, not the directory's.
            const auto reachable
                = QFile::ExeGroup | QFile::ReadGroup | QFile::ExeOther | QFile::ReadOther;
            QVERIFY(QFile::setPermissions(dir.path(), QFile::permissions(dir.path()) | reachable));
            const OrdinaryFileUser user;
            QVERIFY2(canOpen(path), "an ordinary user cannot reach the file at all");
        }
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

    const QString path = writeImage(patternImage(300));
    openPort(*sim);
    loadFirmware(path);
    spoil(how, path);
    if (QTest::currentTestFailed())
        return;
    {
        std::optional<OrdinaryFileUser> user;
        if (asOrdinaryUser)
            user.emplace();
        if (how == Spoil::Unreadable)
            QVERIFY2(!canOpen(path), "the file can still be read");
        click("pushButtonSend");
    }

    QStringList expected { "Reading..." };
    for (const QString &line : lines)
        expected << (line.contains("%1") ? line.arg(path) : line);
    expected << "Firmware file read error";
    QCOMPARE(sendLinesAfterOpen(), expected);
    QCOMPARE(child<QLabel>("label_Action")->text(), QString("Firmware file read error"));
    QVERIFY(buttonsEnabled(true));
    QVERIFY(!buffer);

    // Writes are in order on the line: a second open's request right behind
    // the first proves the refused flash wrote nothing in between.
    click("pushButtonOpen");
    openPort(*sim);
    QCOMPARE(sim->kinds(), (std::vector<Kind> { Kind::FirmwareInfo, Kind::FirmwareInfo }));
}

QTEST_MAIN(tst_Faults)
#include "tst_faults.moc"
