#include "boundedclose.h"
#include "cserialport.h"
#include "ptypair.h"
#include "seamhook.h"
#include "serialdevice.h"
#include "serialfixture.h"
#include "serialporterror.h"

#include <QElapsedTimer>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <functional>
#include <mutex>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <set>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The descriptors of this process open on the file at path.
std::set<int> descriptorsOn(const std::string &path)
{
    std::set<int> found;
    DIR *listing = opendir("/proc/self/fd");
    while (dirent *entry = readdir(listing)) {
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        char target[PATH_MAX] {};
        if (readlink(link.c_str(), target, sizeof target - 1) > 0 && path == target)
            found.insert(std::atoi(entry->d_name));
    }
    closedir(listing);
    return found;
}

std::set<int> without(std::set<int> from, const std::set<int> &taken)
{
    for (const int fd : taken)
        from.erase(fd);
    return from;
}

// Signals one thread every millisecond until destroyed. A blocking tty write
// that a signal interrupts returns the part already queued: that is how the
// device hands a blocking writer only part of a write.
class Interrupter
{
public:
    explicit Interrupter(pthread_t target) : m_target(target)
    {
        struct sigaction ignore = {};
        ignore.sa_handler = [](int) {};
        sigaction(SIGUSR1, &ignore, &m_saved);
        m_thread = std::thread([this] {
            while (!m_stop) {
                pthread_kill(m_target, SIGUSR1);
                ++m_sent;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~Interrupter()
    {
        m_stop = true;
        m_thread.join();
        sigaction(SIGUSR1, &m_saved, nullptr);
    }
    Interrupter(const Interrupter &) = delete;
    Interrupter &operator=(const Interrupter &) = delete;

    int sent() const { return m_sent; }

private:
    pthread_t m_target;
    struct sigaction m_saved = {};
    std::atomic<bool> m_stop { false };
    std::atomic<int> m_sent { 0 };
    std::thread m_thread;
};

int waitingToRead(int fd)
{
    int count = 0;
    ioctl(fd, FIONREAD, &count);
    return count;
}

// Counts what the device takes from each write() and notes the first one it
// takes nothing from because the line is full: from then on the writer waits.
class WriteWatch
{
public:
    WriteWatch()
    {
        s_accepted = 0;
        s_full = false;
    }
    std::size_t accepted() const { return s_accepted; }
    bool full() const { return s_full; }

private:
    static ssize_t watch(int fd, const void *data, std::size_t size)
    {
        const ssize_t written = SeamHook<DeviceWrite>::original()(fd, data, size);
        if (written > 0)
            s_accepted += std::size_t(written);
        if (written < 0 && errno == EAGAIN)
            s_full = true;
        return written;
    }

    static inline std::atomic<std::size_t> s_accepted { 0 };
    static inline std::atomic<bool> s_full { false };
    const SeamHook<DeviceWrite> m_hook { deviceWrite, watch };
};

// Runs a call on a thread of its own and notes when it has returned and how
// long it took. A call that hangs is released (see finishes()) before this
// joins it.
class Background
{
public:
    explicit Background(std::function<void()> call)
        : m_thread([this, call] {
              QElapsedTimer timer;
              timer.start();
              call();
              m_ms = timer.elapsed();
              m_done = true;
          })
    {
    }
    ~Background() { m_thread.join(); }
    Background(const Background &) = delete;
    Background &operator=(const Background &) = delete;

    bool done() const { return m_done; }
    qint64 ms() const { return m_ms; }

private:
    std::atomic<bool> m_done { false };
    std::atomic<qint64> m_ms { -1 };
    std::thread m_thread;
};

// True if call returns within limitMs. If not, the far end reads the line
// empty until it does, so that a write that never gives up by itself cannot
// hang the test.
bool finishes(const Background &call, int limitMs, PtyPair &pty)
{
    const bool finished = QTest::qWaitFor([&] { return call.done(); }, limitMs);
    QElapsedTimer releasing;
    releasing.start();
    while (!call.done() && releasing.elapsed() < kBurstTimeoutMs)
        pty.drain(10);
    return finished;
}

} // namespace

// Stands in for a tty's close() that waits for output its device does not
// take: until a signal ends the wait, or for holdMs at the most.
class HeldClose
{
public:
    explicit HeldClose(int holdMs)
    {
        s_holdMs = holdMs;
        s_interrupted = false;
    }
    bool interrupted() const { return s_interrupted; }

private:
    static int hold(int fd)
    {
        if (poll(nullptr, 0, s_holdMs) < 0 && errno == EINTR)
            s_interrupted = true;
        return SeamHook<DeviceClose>::original()(fd);
    }

    static inline std::atomic<int> s_holdMs { 0 };
    static inline std::atomic<bool> s_interrupted { false };
    const SeamHook<DeviceClose> m_hook { deviceClose, hold };
};

// Stands in for a close that no signal ends: it returns once the test lets
// it go, or after kStuckLimitMs, so that a failing test cannot hang. Going, it
// lets the close go and waits for it.
class StuckClose
{
public:
    static constexpr int kStuckLimitMs = 10000;

    StuckClose()
    {
        const std::lock_guard<std::mutex> lock(s_mutex);
        s_released = false;
        s_given = -1;
        s_calls = 0;
        s_done = false;
    }
    ~StuckClose()
    {
        release();
        if (calls() > 0 && !QTest::qWaitFor([this] { return done(); }, kStuckLimitMs))
            qWarning("the held close has not finished");
    }
    StuckClose(const StuckClose &) = delete;
    StuckClose &operator=(const StuckClose &) = delete;

    void release()
    {
        const std::lock_guard<std::mutex> lock(s_mutex);
        s_released = true;
        s_release.notify_all();
    }
    // The descriptor it was handed, once it has been called.
    int given() const { return s_given; }
    int calls() const { return s_calls; }
    // True once the descriptor it was handed is closed.
    bool done() const { return s_done; }

private:
    static int hold(int fd)
    {
        s_given = fd;
        ++s_calls;
        {
            // A signal wakes the wait at most; it goes on until released.
            std::unique_lock<std::mutex> lock(s_mutex);
            s_release.wait_for(lock, std::chrono::milliseconds(kStuckLimitMs),
                               [] { return s_released; });
        }
        const int result = SeamHook<DeviceClose>::original()(fd);
        s_done = true;
        return result;
    }

    static inline std::mutex s_mutex;
    static inline std::condition_variable s_release;
    static inline bool s_released = false;
    static inline std::atomic<int> s_given { -1 };
    static inline std::atomic<int> s_calls { 0 };
    static inline std::atomic<bool> s_done { false };
    const SeamHook<DeviceClose> m_hook { deviceClose, hold };
};

// Writes and bounded closes: writes from two threads, writes taken in parts,
// a line that takes nothing, a close while a write waits, and closes the
// device holds up.
class tst_WritesAndCloses : public QObject, public SerialFixture
{
    Q_OBJECT

private slots:
    void initTestCase() { startHelperThreads(); }
    void init() { setUp(); }
    void cleanup() { tearDown(); }

    void neverInterleavesWritesFromTwoThreads();
    void writeTakenInPartsStillWritesEverything();
    void writeGivesUpOnALineThatTakesNothing_data();
    void writeGivesUpOnALineThatTakesNothing();
    void closeReturnsAtOnceWhileAWriteWaits_data();
    void closeReturnsAtOnceWhileAWriteWaits();
    void closeEndsTheWaitForOutputTheDeviceHolds_data();
    void closeEndsTheWaitForOutputTheDeviceHolds();
    void closeThatNoSignalEndsLeavesTheNextOpenAlone();
};

void tst_WritesAndCloses::neverInterleavesWritesFromTwoThreads()
{
    constexpr int kFrames = 1000;
    constexpr std::size_t kFrameSize = 64;
    QVERIFY(openPort());

    std::atomic<int> failedWrites { 0 };
    const auto sendFrames = [&](unsigned char pattern) {
        const std::vector<unsigned char> frame(kFrameSize, pattern);
        for (int i = 0; i < kFrames; ++i)
            failedWrites += port->writeData(frame.data(), int(frame.size())) != int(kFrameSize);
    };
    std::thread first(sendFrames, 'A');
    std::thread second(sendFrames, 'B');
    const std::vector<unsigned char> seen = pty->read(2 * kFrames * kFrameSize);
    first.join();
    second.join();

    QCOMPARE(failedWrites.load(), 0);
    QCOMPARE(seen.size(), 2 * kFrames * kFrameSize);
    int framesA = 0;
    for (std::size_t at = 0; at < seen.size(); at += kFrameSize) {
        const auto frameEnd = seen.begin() + long(at + kFrameSize);
        QVERIFY2(std::all_of(seen.begin() + long(at), frameEnd,
                             [&](unsigned char c) { return c == seen[at]; }),
                 qPrintable(QString("frame at %1 is mixed").arg(at)));
        framesA += seen[at] == 'A';
    }
    QCOMPARE(framesA, kFrames);
}

void tst_WritesAndCloses::writeTakenInPartsStillWritesEverything()
{
    QVERIFY(openPort());
    const std::vector<unsigned char> data = burst(); // far more than the pty queues
    std::atomic<int> result { -2 };
    std::thread writer([&] { result = port->writeData(data.data(), int(data.size())); });
    bool filled = false;
    bool interrupted = false;
    int whileBlocked = 0;
    std::vector<unsigned char> seen;
    {
        Interrupter interrupter(writer.native_handle());
        // The far end reads nothing: the queue fills and the write blocks,
        // and is interrupted many times while it waits. No early return
        // here, so the writer is always released and joined.
        filled = QTest::qWaitFor([&] { return waitingToRead(pty->masterFd()) > 0; });
        const int before = interrupter.sent();
        interrupted = QTest::qWaitFor([&] { return interrupter.sent() > before + 50; });
        whileBlocked = result;
        seen = pty->read(data.size());
    }
    writer.join();
    QVERIFY(filled);
    QVERIFY(interrupted);
    QCOMPARE(whileBlocked, -2);
    QCOMPARE(result.load(), int(data.size()));
    QCOMPARE(bytes(seen), bytes(data));
}

// Poll timeouts are rounded to whole milliseconds.
constexpr qint64 kTimerSlackMs = 20;
// How far past its limit a write or a close may return on a loaded machine.
constexpr qint64 kLateMs = 2000;
// Whatever the device does, close() is back within this: the layer's own
// bound and what a loaded machine adds.
constexpr qint64 kCloseLimitMs = 2000;

void tst_WritesAndCloses::writeGivesUpOnALineThatTakesNothing_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("repeated"); // until one write fails
    QTest::addColumn<int>("readAfterMs"); // -1: the far end never reads

    QTest::newRow("write larger than the line holds") << int(kBurstSize) << false << -1;
    QTest::newRow("block frames until the line is full") << 265 << true << -1;
    QTest::newRow("far end reads again well within the limit")
        << int(kBurstSize) << false << CSerialPort::kWriteTimeoutMs / 4;
}

void tst_WritesAndCloses::writeGivesUpOnALineThatTakesNothing()
{
    QFETCH(int, size);
    QFETCH(bool, repeated);
    QFETCH(int, readAfterMs);
    constexpr int kMaxWrites = 10000; // far more frames than a pty queues

    QVERIFY(openPort());
    std::vector<unsigned char> data = burst();
    data.resize(std::size_t(size));

    std::atomic<int> result { -2 };
    std::atomic<int> error { ErrorOK };
    std::atomic<int> writes { 0 };
    std::atomic<qint64> lastWriteMs { -1 };
    bool finished = false;
    std::vector<unsigned char> seen;
    {
        const Background write([&] {
            do {
                QElapsedTimer timer;
                timer.start();
                result = port->writeData(data.data(), size);
                lastWriteMs = timer.elapsed();
            } while (repeated && result >= 0 && ++writes < kMaxWrites);
            error = port->getLastError();
        });
        if (readAfterMs >= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(readAfterMs));
            seen = pty->read(data.size());
        }
        // A pty can make room without waking a writer, so one write may
        // wait out its limit and then go on; the next one finds none.
        const int waits = repeated ? 2 : 1;
        finished = finishes(write, waits * CSerialPort::kWriteTimeoutMs + kLateMs, *pty);
    }
    QVERIFY2(finished, "the write still waited long past its limit");
    if (readAfterMs >= 0) {
        QCOMPARE(result.load(), size);
        QCOMPARE(bytes(seen), bytes(data));
        return;
    }
    QCOMPARE(result.load(), -1);
    QCOMPARE(error.load(), int(ErrorWriteFailed));
    QVERIFY(!repeated || writes > 0);
    const QByteArray took = QByteArray::number(lastWriteMs) + " ms";
    QVERIFY2(lastWriteMs >= CSerialPort::kWriteTimeoutMs - kTimerSlackMs, took);
    QVERIFY2(lastWriteMs < CSerialPort::kWriteTimeoutMs + kLateMs, took);
    QVERIFY(port->isOpen());
}

void tst_WritesAndCloses::closeReturnsAtOnceWhileAWriteWaits_data()
{
    QTest::addColumn<bool>("fromHandler");

    QTest::newRow("write waiting on another thread") << false;
    // As the window writes each frame: from its handler on the reading thread.
    QTest::newRow("handler's write waiting on the reading thread") << true;
}

void tst_WritesAndCloses::closeReturnsAtOnceWhileAWriteWaits()
{
    QFETCH(bool, fromHandler);

    const std::vector<unsigned char> data = burst(); // far more than the pty queues
    std::atomic<int> result { -2 };
    std::atomic<int> error { ErrorOK };
    const auto write = [&] {
        result = port->writeData(data.data(), int(data.size()));
        error = port->getLastError();
    };
    WriteWatch watch;
    if (fromHandler) {
        receiver->onEvent = [&](unsigned int waiting) {
            receiver->take(waiting);
            write();
        };
    }
    QVERIFY(openPort());
    std::optional<Background> writer;
    if (fromHandler)
        pty->write("x");
    else
        writer.emplace(write);

    // The far end reads nothing, so the write fills the line and waits.
    const bool full = QTest::qWaitFor([&] { return watch.full(); });
    bool closed = false;
    qint64 closeMs = -1;
    {
        const Background closing([&] { port->close(); });
        closed = finishes(closing, CSerialPort::kWriteTimeoutMs + kLateMs, *pty);
        closeMs = closing.ms();
    }
    const bool writeReturned = !writer || finishes(*writer, 1000, *pty);
    writer.reset();
    const std::size_t arrived = pty->drain().size();

    QVERIFY(full);
    QVERIFY2(closed, "close() was still waiting long after the write's limit");
    QVERIFY2(closeMs < kCloseLimitMs, qPrintable(QString("close() took %1 ms").arg(closeMs)));
    QVERIFY(writeReturned);
    QCOMPARE(result.load(), -1);
    QCOMPARE(error.load(), int(ErrorNotOpen));
    QVERIFY(!port->isOpen());
    // Output still queued at close is discarded, not sent on.
    QVERIFY2(arrived < watch.accepted(),
             qPrintable(QString("%1 of %2 bytes arrived").arg(arrived).arg(watch.accepted())));
}

void tst_WritesAndCloses::closeEndsTheWaitForOutputTheDeviceHolds_data()
{
    QTest::addColumn<int>("holdMs");
    QTest::addColumn<bool>("interrupted");

    QTest::newRow("a device that takes nothing") << 10000 << true;
    QTest::newRow("a close that ends by itself") << 100 << false;
}

void tst_WritesAndCloses::closeEndsTheWaitForOutputTheDeviceHolds()
{
    QFETCH(int, holdMs);
    QFETCH(bool, interrupted);

    QVERIFY(openPort());
    QVERIFY(exchangesBytes());
    const HeldClose held(holdMs);
    QElapsedTimer closing;
    closing.start();
    port->close();
    QVERIFY2(closing.elapsed() < kCloseLimitMs, qPrintable(QString::number(closing.elapsed())));
    QVERIFY(!port->isOpen());
    QCOMPARE(held.interrupted(), interrupted);

    pty = std::make_unique<PtyPair>();
    QVERIFY(openPort());
    QVERIFY(exchangesBytes());
}

// A close that no signal ends is left to finish alone: close() returns within
// the bound, the device opens again, and the late close closes only the
// descriptor it was handed, not the number the next open was given.
void tst_WritesAndCloses::closeThatNoSignalEndsLeavesTheNextOpenAlone()
{
    const std::set<int> ptyOwn = descriptorsOn(pty->slaveName());
    QVERIFY(openPort());
    QVERIFY(exchangesBytes());
    const std::set<int> first = without(descriptorsOn(pty->slaveName()), ptyOwn);
    QCOMPARE(first.size(), std::size_t(1));

    StuckClose stuck;
    QElapsedTimer closing;
    closing.start();
    port->close();
    const qint64 closeMs = closing.elapsed();
    QVERIFY2(closeMs < kCloseLimitMs, qPrintable(QString("close() took %1 ms").arg(closeMs)));
    QVERIFY(!stuck.done());

    // The lowest free number: the one the first open had.
    QVERIFY(openPort());
    QVERIFY(descriptorsOn(pty->slaveName()).count(*first.begin()));
    stuck.release();
    QTRY_VERIFY_WITH_TIMEOUT(stuck.done(), StuckClose::kStuckLimitMs);
    QCOMPARE(without(descriptorsOn(pty->slaveName()), ptyOwn), first);
    QVERIFY(exchangesBytes());
    QCOMPARE(stuck.calls(), 1);
    QVERIFY(!first.count(stuck.given()));
}

QTEST_APPLESS_MAIN(tst_WritesAndCloses)
#include "tst_writesandcloses.moc"
