/*
 * Loads firmware images through the main window and checks what it shows, keeps and refuses, using
 * real files in a temporary directory: plain images, sparse files, a FIFO, a device and a sysfs
 * entry. Most tests call readFile directly and compare its result, the send log, the labels and
 * the shared transfer state (fileLen, the block counts, buffer); the last one clicks the load
 * button and answers the file dialog. That state lives outside the window, so cleanup resets it
 * after the window is gone. The _data functions run before init, so they may use the directory but
 * not the window.
 */
#include "dialogs.h"
#include "flashstate.h"
#include "jobstate.h"
#include "mainwindow.h"
#include "nothrowarrays.h"

#include <QAccessible>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// 16,776,960 bytes, which still fits the int the product is computed in. One byte more makes
// 65,536 blocks and must be refused.
constexpr qint64 kLargestImage = 65535 * 256;
// Its size reports a page, its reads deliver a few bytes.
const QString kShortSysfsFile = "/sys/devices/system/cpu/online";

// The i / 256 term makes neighbouring blocks differ. i * 13 alone repeats every 256 bytes, so
// swapped or repeated blocks would go unnoticed; with the term, byte 0 is 5 and byte 256 is 6.
QByteArray patternImage(qint64 size)
{
    QByteArray image(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        image[i] = char(i * 13 + i / 256 + 5);
    return image;
}

// Returns the path so that calls can be nested. The file is closed, and so flushed, when the
// function returns, and a reader sees the whole contents. A failure ends the test program, since
// no later check would mean anything.
QString writeFile(const QString &path, const QByteArray &contents)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || file.write(contents) != contents.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

// Holes only: no real bytes are written, however large.
QString sparseFile(const QString &path, qint64 size)
{
    QFile file(path);
    // Extending a file with resize leaves a hole that reads back as zeros, which is why sparse
    // rows expect an image of zero bytes.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || !file.resize(size))
        qFatal("cannot make %s", qPrintable(path));
    return path;
}

QString makeFifo(const QString &path)
{
    // mkfifo fails on a name that exists already, so a leftover has to go first.
    QFile::remove(path);
    if (::mkfifo(QFile::encodeName(path).constData(), 0600) != 0)
        qFatal("cannot make %s", qPrintable(path));
    return path;
}

// False also for a path that cannot be examined, such as a missing file.
bool isFifo(const QString &path)
{
    struct stat info = {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 && S_ISFIFO(info.st_mode);
}

// Should opening a FIFO block, a writer appears after a while and lets it go
// on, so the test fails instead of hanging.
class FifoWatchdog
{
public:
    // Starts a thread for a FIFO and for nothing else; with other paths stop() has nothing to wait
    // for and returns false. The thread owns its copy of the encoded name.
    explicit FifoWatchdog(const QString &path)
    {
        if (isFifo(path))
            m_thread = std::thread([this, name = QFile::encodeName(path)] { watch(name); });
    }
    // A std::thread destroyed while joinable terminates the program, so the destructor stops it
    // even when a test returns early. After an explicit stop() there is nothing left to join.
    ~FifoWatchdog() { stop(); }

    // True when the open had blocked and needed the writer.
    bool stop()
    {
        {
            // The flag is set under the mutex so that it cannot change between the waiting
            // thread's check and its sleep. Otherwise the notification could be lost and stop()
            // would last the full ten seconds.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
        }
        m_wake.notify_one();
        // Joining before m_fired is read makes the answer final.
        if (m_thread.joinable())
            m_thread.join();
        return m_fired;
    }

private:
    void watch(const QByteArray &name)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Returns the value of m_done: true means stop() came in time and the FIFO is left
        // untouched, false means ten seconds passed.
        if (m_wake.wait_for(lock, std::chrono::seconds(10), [this] { return m_done; }))
            return;
        m_fired = true;
        // With O_NONBLOCK a write-only open fails at once when nobody has the FIFO open for
        // reading, so the watchdog cannot hang itself. When a reader is blocked in its open, this
        // one succeeds and releases it, and the close then gives the reader end of file.
        const int fd = ::open(name.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0)
            ::close(fd);
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    // Guarded by m_mutex. It is never cleared, so one watchdog serves one open.
    bool m_done = false;
    std::atomic<bool> m_fired { false };
    std::thread m_thread;
};

} // namespace

// One object serves the whole run: dir and previousImage persist, while window is replaced for
// each data row. Files written by one row are therefore still there in the next, and writeFile
// truncates them.
class tst_Firmware : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void loadsImageAndShowsSizeAndBlocks_data();
    void loadsImageAndShowsSizeAndBlocks();
    void refusesFilesItCannotFlash_data();
    void refusesFilesItCannotFlash();
    void showsSizeMessageAsUtf8CutAfter255Bytes_data();
    void showsSizeMessageAsUtf8CutAfter255Bytes();
    void loadFileStoresOnlyTheChosenPath_data();
    void loadFileStoresOnlyTheChosenPath();

private:
    // Looks the widget up by object name and type. A miss aborts instead of returning null, so
    // callers can use the result without a check.
    template<typename T> T *child(const char *name) const
    {
        T *found = window->findChild<T *>(name);
        if (!found)
            qFatal("no child %s", name);
        return found;
    }
    int read(const QString &path);
    QStringList sendLog() const;
    QString readAloud(const char *label) const;
    void clickLoadFile(const std::function<void(QFileDialog *)> &answer);

    QTemporaryDir dir;
    // 1000 bytes make 4 blocks: 3 full ones and a last one of 1000 - 768 = 232 bytes. The rows
    // that keep the previous image expect these numbers.
    QByteArray previousImage = patternImage(1000);
    std::unique_ptr<MainWindow> window;
};

void tst_Firmware::init()
{
    QVERIFY(dir.isValid());
    window = std::make_unique<MainWindow>();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
}

void tst_Firmware::cleanup()
{
    // Needs the window still alive, as it is the one window allowed to be visible. The window then
    // goes before the state is reset, so nothing it does on the way out reaches the next test.
    QVERIFY(onlyTheseWindowsVisible({ window.get() }));
    window.reset();
    resetFlashJobState();
    // Disarms a failure that a test set up but ended without using.
    failNextNothrowArray = false;
}

// readFile takes a mutable char pointer, so the encoded path needs a named array that lives
// through the call. The tests expect 0 for a loaded image and 1 for a refused file.
int tst_Firmware::read(const QString &path)
{
    QByteArray local = QFile::encodeName(path);
    return window->readFile(local.data());
}

// An empty log gives a list with one empty string, not an empty list.
QStringList tst_Firmware::sendLog() const
{
    return child<QPlainTextEdit>("plainTextEditSend")->toPlainText().split('\n');
}

// What a screen reader gets: the whole text even where the label shows less.
QString tst_Firmware::readAloud(const char *label) const
{
    return QAccessible::queryAccessibleInterface(child<QLabel>(label))->text(QAccessible::Name);
}

// The last block is counted apart from the full ones and holds 1 to 256 bytes, never 0. So 300
// bytes give 2 blocks, 1 full and 44 bytes, while 512 bytes give 2 blocks, 1 full and a last one
// of 256.
void tst_Firmware::loadsImageAndShowsSizeAndBlocks_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("sparse");
    QTest::addColumn<uint>("blocks");
    QTest::addColumn<uint>("fullBlocks");
    QTest::addColumn<uint>("lastBytes");

    QTest::newRow("1 byte") << qint64(1) << false << 1u << 0u << 1u;
    QTest::newRow("256 bytes, one whole block") << qint64(256) << false << 1u << 0u << 256u;
    QTest::newRow("257 bytes") << qint64(257) << false << 2u << 1u << 1u;
    QTest::newRow("300 bytes") << qint64(300) << false << 2u << 1u << 44u;
    QTest::newRow("512 bytes") << qint64(512) << false << 2u << 1u << 256u;
    QTest::newRow("65,536 bytes") << qint64(65536) << false << 256u << 255u << 256u;
    QTest::newRow("largest image, 65,535 blocks")
        << kLargestImage << true << 65535u << 65534u << 256u;
}

void tst_Firmware::loadsImageAndShowsSizeAndBlocks()
{
    QFETCH(qint64, size);
    QFETCH(bool, sparse);
    QFETCH(uint, blocks);
    QFETCH(uint, fullBlocks);
    QFETCH(uint, lastBytes);

    // Another image is loaded first, so the checks below also show that a second load replaces the
    // 1000 bytes and their counts.
    QCOMPARE(read(writeFile(dir.filePath("previous.bin"), previousImage)), 0);
    child<QPlainTextEdit>("plainTextEditSend")->clear();
    const QByteArray contents = sparse ? QByteArray(size, '\0') : patternImage(size);
    const QString path = dir.filePath("firmware.bin");
    sparse ? sparseFile(path, size) : writeFile(path, contents);
    // An arbitrary mark: loading must not touch the block counter, which is compared with 7 at the
    // end.
    currentpacket = 7;

    QCOMPARE(read(path), 0);

    const QString sizeText = QString("File: %1 \nSize: %2 Bytes").arg(path).arg(size);
    const QString blocksText = QString("Blocks to transfer: %1").arg(blocks);
    QCOMPARE(sendLog(), sizeText.split('\n') << blocksText);
    QCOMPARE(readAloud("label_FileSize"), sizeText);
    QCOMPARE(child<QLabel>("label_TotalBlocks")->text(), blocksText);
    QCOMPARE(fileLen, quint64(size));
    QCOMPARE(fullpacketUi.load(), blocks);
    QCOMPARE(fullpackets, fullBlocks);
    QCOMPARE(uint(lastpacket), lastBytes);
    QVERIFY(buffer.held());
    QVERIFY(imageHeld(size) == contents);
    QCOMPARE(currentpacket.load(), 7u);
}

// There are two kinds of refusal. A path that cannot be opened or is no regular file leaves the
// earlier image, labels and counts alone. Once the size of a regular file has been shown, the
// earlier image is gone, even if the load fails after that.
void tst_Firmware::refusesFilesItCannotFlash_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("failAllocation");
    QTest::addColumn<QStringList>("log");
    QTest::addColumn<bool>("keepsPrevious");
    // Whether an array was requested at all; a request that fails counts too.
    QTest::addColumn<bool>("takesStorage");
    QTest::addColumn<quint64>("length");
    QTest::addColumn<uint>("blocks");
    QTest::addColumn<uint>("fullBlocks");
    QTest::addColumn<uint>("lastBytes");

    const auto describes = [](const QString &path, quint64 size, quint64 blocks) {
        return QStringList { QString("File: %1 ").arg(path), QString("Size: %1 Bytes").arg(size),
                             QString("Blocks to transfer: %1").arg(blocks) };
    };
    const auto unchanged = [this](const char *name, const QString &path, const QString &line) {
        QTest::newRow(name) << path << false << QStringList { line } << true << false
                            << quint64(previousImage.size()) << 4u << 3u << 232u;
    };

    const QString missing = dir.filePath("missing.bin");
    unchanged("missing file", missing, "Unable to open file " + missing);
    unchanged("directory", dir.path(), "Not a regular file " + dir.path());
    // A plain blocking open for reading would wait here until a writer came, which is the case
    // FifoWatchdog turns into a failed check.
    const QString fifo = makeFifo(dir.filePath("fifo.bin"));
    unchanged("FIFO without a writer", fifo, "Not a regular file " + fifo);
    unchanged("character device", "/dev/null", "Not a regular file /dev/null");

    const QString empty = writeFile(dir.filePath("empty.bin"), QByteArray());
    QTest::newRow("empty file") << empty << false
                                << describes(empty, 0, 0) + QStringList { "Empty firmware file" }
                                << false << false << quint64(0) << 0u << 0u << 0u;
    // The refused size stays in fileLen and in the labels, while the block counts used for sending
    // are expected to be 0.
    const QString tooLarge = sparseFile(dir.filePath("toolarge.bin"), kLargestImage + 1);
    QTest::newRow("one byte over 65,535 blocks")
        << tooLarge << false
        << describes(tooLarge, kLargestImage + 1, 65536)
            + QStringList { "Firmware file too large (max 65535 blocks)" }
        << false << false << quint64(kLargestImage + 1) << 0u << 0u << 0u;
    // The low 32 bits of 2^41 are zero, and so are those of its 2^33 blocks. A size or count cut
    // to 32 bits would pass for an empty file.
    const quint64 twoTiB = quint64(1) << 41;
    const QString huge = sparseFile(dir.filePath("huge.bin"), qint64(twoTiB));
    QTest::newRow("2 TiB, sizes past 32 bits") << huge << false
                                               << describes(huge, twoTiB, twoTiB / 256)
            + QStringList { "Firmware file too large (max 65535 blocks)" }
                                               << false << false << twoTiB << 0u << 0u << 0u;

    const QString image = writeFile(dir.filePath("image.bin"), patternImage(300));
    // The counts are already those of the new file, 300 = 256 + 44, although no image is held.
    QTest::newRow("no memory for the image")
        << image << true << describes(image, 300, 2) + QStringList { "Memory error!" } << false
        << true << quint64(300) << 2u << 1u << 44u;
    // The reported 4096 bytes give 16 blocks, 15 full and a last one of 256.
    QTest::newRow("read delivers fewer bytes than the size")
        << kShortSysfsFile << false
        << describes(kShortSysfsFile, 4096, 16)
            + QStringList { "Unable to read file " + kShortSysfsFile }
        << false << true << quint64(4096) << 16u << 15u << 256u;
}

void tst_Firmware::refusesFilesItCannotFlash()
{
    QFETCH(QString, path);
    QFETCH(bool, failAllocation);
    QFETCH(QStringList, log);
    QFETCH(bool, keepsPrevious);
    QFETCH(bool, takesStorage);
    QFETCH(quint64, length);
    QFETCH(uint, blocks);
    QFETCH(uint, fullBlocks);
    QFETCH(uint, lastBytes);

    // The row needs a file that reports 4096 bytes and delivers fewer. Where the system has none,
    // or uses another size, the test is skipped rather than failed.
    if (path == kShortSysfsFile) {
        QFile sysfs(path);
        if (QFileInfo(path).size() != 4096 || !sysfs.open(QIODevice::ReadOnly)
            || sysfs.readAll().size() >= 4096)
            QSKIP("no sysfs file that reads shorter than its size");
    }
    QCOMPARE(read(writeFile(dir.filePath("previous.bin"), previousImage)), 0);
    child<QPlainTextEdit>("plainTextEditSend")->clear();
    const QString fileSizeBefore = child<QLabel>("label_FileSize")->text();
    const QString blocksBefore = child<QLabel>("label_TotalBlocks")->text();

    // Both are set after the first load, whose own allocation would otherwise be counted or would
    // take the failure meant for the second.
    nothrowArrays = 0;
    failNextNothrowArray = failAllocation;
    FifoWatchdog watchdog(path);
    const int result = read(path);
    // Stopping right after the read keeps the ten seconds to the open alone, and also ends the
    // thread before the checks that may return early.
    QVERIFY2(!watchdog.stop(), "opening the file blocked the window");

    QCOMPARE(result, 1);
    QCOMPARE(sendLog(), log);
    QCOMPARE(nothrowArrays > 0, takesStorage);
    QCOMPARE(fileLen, length);
    QCOMPARE(fullpacketUi.load(), blocks);
    QCOMPARE(fullpackets, fullBlocks);
    QCOMPARE(uint(lastpacket), lastBytes);
    if (keepsPrevious) {
        QCOMPARE(child<QLabel>("label_FileSize")->text(), fileSizeBefore);
        QCOMPARE(child<QLabel>("label_TotalBlocks")->text(), blocksBefore);
        QVERIFY(buffer.held());
        QVERIFY(imageHeld(previousImage.size()) == previousImage);
    } else {
        QCOMPARE(readAloud("label_FileSize"), log[0] + '\n' + log[1]);
        QCOMPARE(child<QLabel>("label_TotalBlocks")->text(), log[2]);
        QVERIFY(!buffer.held());
    }
}

void tst_Firmware::showsSizeMessageAsUtf8CutAfter255Bytes_data()
{
    QTest::addColumn<QString>("subPath");

    // The part below the directory is already 305 characters, over the limit of 255, while each
    // name in it stays short enough for common file systems.
    QTest::newRow("long path is cut") << QString(200, 'd') + '/' + QString(100, 'f') + ".bin";
    QTest::newRow("non-ASCII path") << QString::fromUtf8("Prüfung/firmwäre €.bin");
}

void tst_Firmware::showsSizeMessageAsUtf8CutAfter255Bytes()
{
    QFETCH(QString, subPath);

    const QString path = dir.filePath(subPath);
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    writeFile(path, patternImage(300));

    QCOMPARE(read(path), 0);

    const QByteArray full = ("File: " + path + " \nSize: 300 Bytes").toUtf8();
    // The cut counts UTF-8 bytes, not characters: the euro sign takes three bytes and an umlaut
    // two. For the long path it falls inside the path, so the size line is lost and the log has
    // two lines instead of three.
    const QString shown = QString::fromUtf8(full.left(255));
    // Guards the rows themselves: text is missing exactly when the message is over 255 bytes.
    QCOMPARE(shown.size() < QString::fromUtf8(full).size(), full.size() > 255);
    QCOMPARE(readAloud("label_FileSize"), shown);
    QCOMPARE(sendLog(), shown.split('\n') << "Blocks to transfer: 2");
}

// The answering object must exist before the click, because the dialog runs inside it. A failed
// check here returns from this helper alone; the calling test goes on, though marked as failed.
void tst_Firmware::clickLoadFile(const std::function<void(QFileDialog *)> &answer)
{
    ModalAnswer dialogs([&](QWidget *modal) {
        if (auto *dialog = qobject_cast<QFileDialog *>(modal))
            answer(dialog);
        else
            modal->close();
    });
    QTest::mouseClick(child<QPushButton>("pushButtonLoadFirmware"), Qt::LeftButton);
    QCOMPARE(dialogs.count(), 1);
}

void tst_Firmware::loadFileStoresOnlyTheChosenPath_data()
{
    QTest::addColumn<bool>("choose");

    QTest::newRow("choosing another file") << true;
    QTest::newRow("cancelling after a choice") << false;
}

void tst_Firmware::loadFileStoresOnlyTheChosenPath()
{
    QFETCH(bool, choose);

    const QString earlier = writeFile(dir.filePath("earlier.bin"), patternImage(10));
    const QString chosen = writeFile(dir.filePath("chosen.bin"), patternImage(10));
    // The inner lambda copies the path, as it is called after select has returned.
    const auto select = [](const QString &path) {
        return [path](QFileDialog *dialog) { acceptFile(dialog, path); };
    };
    clickLoadFile(select(earlier));
    QCOMPARE(fileName, earlier);

    // The values are recorded while the dialog is open and compared afterwards, since a failed
    // check inside the callback would leave just the callback.
    QString title, directory, label, nameWhileOpen;
    QStringList filters;
    QWidget *parent = nullptr;
    // Starts as true so that the check below fails if the callback never ran.
    bool flashEnabledWhileOpen = true;
    clickLoadFile([&](QFileDialog *dialog) {
        title = dialog->windowTitle();
        directory = dialog->directory().absolutePath();
        filters = dialog->nameFilters();
        parent = dialog->parentWidget();
        label = child<QLabel>("labelFirmware_1")->text();
        nameWhileOpen = fileName;
        flashEnabledWhileOpen = child<QPushButton>("pushButtonSend")->isEnabled();
        if (choose)
            select(chosen)(dialog);
        else
            dialog->reject();
    });

    QCOMPARE(title, QString("Open Firmware Files"));
    QCOMPARE(directory, QString("/"));
    QCOMPARE(filters, QStringList { "Files (*.bin)" });
    QCOMPARE(parent, window.get());
    QCOMPARE(label, QString("No file loaded"));
    QVERIFY(nameWhileOpen.isEmpty());
    QVERIFY(!flashEnabledWhileOpen);

    // Cancelling does not bring the earlier choice back: the name was emptied before the dialog
    // opened and stays empty.
    QCOMPARE(fileName, choose ? chosen : QString());
    QCOMPARE(child<QLabel>("labelFirmware_1")->text(), choose ? chosen : "No file loaded");
    QCOMPARE(child<QPushButton>("pushButtonSend")->isEnabled(), choose);
    // Only the path is kept: the file is read when a flash starts.
    QCOMPARE(child<QPlainTextEdit>("plainTextEditSend")->toPlainText(), QString());
    QCOMPARE(child<QLabel>("label_FileSize")->text(), QString("File size:"));
    QVERIFY(!buffer.held());
}

QTEST_MAIN(tst_Firmware)
#include "tst_firmware.moc"
