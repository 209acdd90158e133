#include "cputime.h"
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
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A waiting port should cost next to nothing: a loop that polls a dead or full
// line again and again shows as CPU time.
constexpr auto kIdleWatch = std::chrono::seconds(1);
constexpr double kMaxIdleCpuMs = 50;

double cpuMsWhileIdle()
{
    const auto before = processCpuTime();
    std::this_thread::sleep_for(kIdleWatch);
    return double((processCpuTime() - before).count());
}

// Sends bytes from the chip's side on a thread of its own, as fast as the
// line takes them; gives up when destroyed, so a failing test cannot hang.
class Feeder
{
public:
    Feeder(int fd, std::vector<unsigned char> data)
        : m_fd(fd), m_flags(fcntl(fd, F_GETFL)), m_data(std::move(data))
    {
        fcntl(m_fd, F_SETFL, m_flags | O_NONBLOCK);
        m_thread = std::thread([this] { run(); });
    }
    ~Feeder()
    {
        m_stop = true;
        m_thread.join();
        fcntl(m_fd, F_SETFL, m_flags);
    }

private:
    void run()
    {
        std::size_t done = 0;
        while (done < m_data.size() && !m_stop) {
            pollfd out { m_fd, POLLOUT, 0 };
            if (poll(&out, 1, 50) <= 0)
                continue;
            const ssize_t n = ::write(m_fd, m_data.data() + done, m_data.size() - done);
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return;
            done += n > 0 ? std::size_t(n) : 0;
        }
    }

    int m_fd;
    int m_flags;
    std::vector<unsigned char> m_data;
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
};

enum class LineLoss { HangUp, HangUpWithBufferFull, ReadFails };

// Makes every read of the device fail with error, for as long as it lives.
class FailingReads
{
public:
    explicit FailingReads(int error)
    {
        s_error = error;
        s_calls = 0;
    }
    int calls() const { return s_calls; }

private:
    static ssize_t fail(int, void *, std::size_t)
    {
        ++s_calls;
        errno = s_error;
        return -1;
    }

    static inline std::atomic<int> s_error { 0 };
    static inline std::atomic<int> s_calls { 0 };
    const SeamHook<DeviceRead> m_hook { deviceRead, fail };
};

} // namespace

Q_DECLARE_METATYPE(LineLoss)

// The reading thread: bursts in order, a full buffer, the read interval and
// the quiet call, a handler that closes or is closed on, a read that would
// block, a lost line and a hang-up.
class tst_ReadingThread : public QObject, public SerialFixture
{
    Q_OBJECT

private slots:
    void initTestCase() { startHelperThreads(); }
    void init() { setUp(); }
    void cleanup() { tearDown(); }

    void deliversBurstCompleteAndInOrder_data();
    void deliversBurstCompleteAndInOrder();
    void waitsQuietlyWhileBufferIsFull();
    void readIntervalWaitsForQuietLine();
    void quietCallComesOnceAfterAQuietLine();
    void closeWaitsForRunningHandler();
    void closeFromHandlerDoesNotWaitForItself();
    void hangUpCausesNoBusyLoopAndClosesPromptly();
    void lostLineIsReportedOnceOnTheReadingThread_data();
    void lostLineIsReportedOnceOnTheReadingThread();
    void readThatWouldBlockLosesNothing();

private:
    void readUntilComplete(std::size_t size);
};

void tst_ReadingThread::deliversBurstCompleteAndInOrder_data()
{
    QTest::addColumn<unsigned int>("readLimit");
    QTest::addColumn<int>("pauseUs");

    QTest::newRow("handler reads everything at once") << kReceiveBufferSize << 0;
    // Keeps the receive buffer full, so the port has to stop reading the line.
    QTest::newRow("handler reads slowly") << 100u << 2000;
    // The port must go on reading once another thread has made room.
    QTest::newRow("another thread reads") << 0u << 0;
}

void tst_ReadingThread::deliversBurstCompleteAndInOrder()
{
    QFETCH(unsigned int, readLimit);
    QFETCH(int, pauseUs);

    receiver->onEvent = [this, readLimit, pauseUs](unsigned int waiting) {
        receiver->take(std::min(waiting, readLimit));
        std::this_thread::sleep_for(std::chrono::microseconds(pauseUs));
    };
    QVERIFY(openPort());
    const std::vector<unsigned char> data = burst();
    {
        Feeder chip(pty->masterFd(), data);
        if (readLimit == 0)
            readUntilComplete(data.size());
        QTRY_COMPARE_WITH_TIMEOUT(receiver->receivedSize(), data.size(), kBurstTimeoutMs);
    }
    QCOMPARE(receiver->received(), bytes(data));
    QVERIFY(receiver->maxWaiting() <= kReceiveBufferSize);
    if (readLimit < kReceiveBufferSize)
        QCOMPARE(receiver->maxWaiting(), kReceiveBufferSize);
}

void tst_ReadingThread::waitsQuietlyWhileBufferIsFull()
{
    receiver->onEvent = [](unsigned int) {};
    QVERIFY(openPort());
    std::vector<unsigned char> data = burst();
    data.resize(2 * kReceiveBufferSize);
    Feeder chip(pty->masterFd(), data);
    QTRY_COMPARE(receiver->lastWaiting(), kReceiveBufferSize);

    const double cpuMs = cpuMsWhileIdle();
    QVERIFY2(cpuMs < kMaxIdleCpuMs, qPrintable(QString("%1 ms of CPU while full").arg(cpuMs)));

    readUntilComplete(data.size());
    QCOMPARE(receiver->received(), bytes(data));
}

// Reads from the test's thread, slowly enough that the buffer fills between reads.
void tst_ReadingThread::readUntilComplete(std::size_t size)
{
    QElapsedTimer timer;
    timer.start();
    while (receiver->receivedSize() < size && timer.elapsed() < kBurstTimeoutMs) {
        receiver->take(kReceiveBufferSize);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void tst_ReadingThread::readIntervalWaitsForQuietLine()
{
    constexpr unsigned int kIntervalMs = 400;
    constexpr int kPieces = 5;
    QVERIFY(openPort(115200, ParityNone, StopOne, kIntervalMs));

    for (int i = 0; i < kPieces; ++i) {
        pty->write("piece");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    QTRY_COMPARE(receiver->receivedSize(), std::size_t(5 * kPieces));
    QCOMPARE(receiver->calls(), 1);
}

// Asked for by the first chunk and cancelled by the second, which comes well
// within the first's wait; asked for again by the third and answered once,
// no sooner than its wait.
void tst_ReadingThread::quietCallComesOnceAfterAQuietLine()
{
    constexpr int kCancelledWaitMs = 1000;
    constexpr int kWaitMs = 300;
    std::atomic<int> chunks { 0 };
    QElapsedTimer clock;
    std::atomic<qint64> askedAt { -1 };
    receiver->onEvent = [&](unsigned int waiting) {
        receiver->take(waiting);
        const int chunk = ++chunks;
        if (chunk == 2)
            return;
        askedAt = clock.elapsed();
        port->requestQuietCall(chunk == 1 ? kCancelledWaitMs : kWaitMs);
    };
    clock.start();
    QVERIFY(openPort());

    pty->write("a");
    QTRY_COMPARE(chunks.load(), 1);
    pty->write("b");
    QTRY_COMPARE(chunks.load(), 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(kCancelledWaitMs + 200));
    QCOMPARE(receiver->quietCalls(), 0);

    pty->write("c");
    QTRY_COMPARE(receiver->quietCalls(), 1);
    const qint64 waited = clock.elapsed() - askedAt;
    QVERIFY2(waited >= kWaitMs - 5, qPrintable(QString::number(waited)));
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * kWaitMs));
    QCOMPARE(receiver->quietCalls(), 1);
    QCOMPARE(receiver->received(), QByteArray("abc"));
}

void tst_ReadingThread::closeWaitsForRunningHandler()
{
    constexpr auto kPause = std::chrono::milliseconds(500);
    std::atomic<bool> entered { false };
    std::atomic<bool> returned { false };
    receiver->onEvent = [&](unsigned int) {
        entered = true;
        std::this_thread::sleep_for(kPause);
        returned = true;
    };
    QVERIFY(openPort());
    pty->write("x");
    QTRY_VERIFY(entered);

    port->close();

    QVERIFY(returned);
    QVERIFY(!port->isOpen());
    const int calls = receiver->calls();
    pty->write("after close");
    QTRY_COMPARE(threadCount(), threadsAtStart);
    QCOMPARE(receiver->calls(), calls);
}

void tst_ReadingThread::closeFromHandlerDoesNotWaitForItself()
{
    std::atomic<bool> closedInside { false };
    receiver->onEvent = [&](unsigned int) {
        port->close();
        closedInside = !port->isOpen();
    };
    QVERIFY(openPort());
    pty->write("x");
    QTRY_VERIFY(closedInside);
    QTRY_COMPARE(threadCount(), threadsAtStart);

    receiver->onEvent = nullptr;
    QVERIFY(openPort());
    QVERIFY(exchangesBytes());
}

void tst_ReadingThread::hangUpCausesNoBusyLoopAndClosesPromptly()
{
    constexpr qint64 kPromptMs = 1000;
    QVERIFY(openPort());
    QVERIFY(exchangesBytes());

    pty->closeMaster();
    const double cpuMs = cpuMsWhileIdle();
    QVERIFY2(cpuMs < kMaxIdleCpuMs,
             qPrintable(QString("%1 ms of CPU after the hang-up").arg(cpuMs)));

    const unsigned char byte = 0x10;
    QCOMPARE(port->writeData(&byte, 1), -1);
    QCOMPARE(port->getLastError(), int(ErrorNotExist));
    QVERIFY(port->isOpen());

    QElapsedTimer closing;
    closing.start();
    port->close();
    QVERIFY(closing.elapsed() < kPromptMs);
    QVERIFY(!port->isOpen());

    pty = std::make_unique<PtyPair>();
    QVERIFY(openPort());
    QVERIFY(exchangesBytes());
}

void tst_ReadingThread::lostLineIsReportedOnceOnTheReadingThread_data()
{
    QTest::addColumn<LineLoss>("how");
    QTest::addColumn<int>("error"); // of the failing read
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");

    const QString gone = "not exist error";
    QTest::newRow("hang-up") << LineLoss::HangUp << 0 << 12 << gone;
    // The reader then watches the line for a hang-up alone, which shows as
    // POLLHUP without POLLIN.
    QTest::newRow("hang-up, receive buffer full")
        << LineLoss::HangUpWithBufferFull << 0 << 12 << gone;
    QTest::newRow("read fails with EIO") << LineLoss::ReadFails << EIO << 12 << gone;
    QTest::newRow("read fails with EINVAL")
        << LineLoss::ReadFails << EINVAL << 18 << QString("read failed error");
}

void tst_ReadingThread::lostLineIsReportedOnceOnTheReadingThread()
{
    QFETCH(LineLoss, how);
    QFETCH(int, error);
    QFETCH(int, code);
    QFETCH(QString, message);

    const bool bufferFull = how == LineLoss::HangUpWithBufferFull;
    std::atomic<std::thread::id> readingThread {};
    receiver->onEvent = [&](unsigned int count) {
        readingThread = std::this_thread::get_id();
        if (!bufferFull)
            receiver->take(count);
    };
    QVERIFY(openPort());
    if (bufferFull) {
        std::vector<unsigned char> data = burst();
        data.resize(2 * kReceiveBufferSize);
        const Feeder chip(pty->masterFd(), data);
        QTRY_COMPARE(receiver->lastWaiting(), kReceiveBufferSize);
    } else {
        pty->write("x");
        QTRY_COMPARE(receiver->received(), QByteArray("x"));
    }

    std::optional<FailingReads> failing;
    if (how == LineLoss::ReadFails) {
        failing.emplace(error);
        pty->write("y");
    } else {
        pty->closeMaster();
    }
    QTRY_COMPARE(receiver->losses().size(), std::size_t(1));
    const Receiver::Loss loss = receiver->losses().front();
    QCOMPARE(loss.portName, pty->slaveName());
    QCOMPARE(loss.code, code);
    QCOMPARE(QString::fromStdString(loss.message), message);
    QVERIFY(loss.thread == readingThread.load());
    QCOMPARE(port->getLastError(), code);
    QVERIFY(port->isOpen());

    // Still once after the thread has had time to look at the dead line again.
    QVERIFY(cpuMsWhileIdle() < kMaxIdleCpuMs);
    QCOMPARE(receiver->losses().size(), std::size_t(1));
    port->close();
    QCOMPARE(receiver->losses().size(), std::size_t(1));
}

// The port's descriptor does not block, so a read finding nothing after all
// returns EAGAIN: no lost line, and the bytes come with the next read.
void tst_ReadingThread::readThatWouldBlockLosesNothing()
{
    QVERIFY(openPort());
    {
        const FailingReads wouldBlock(EAGAIN);
        pty->write("y");
        QTRY_VERIFY(wouldBlock.calls() > 0);
    }
    QTRY_COMPARE(receiver->received(), QByteArray("y"));
    QVERIFY(receiver->losses().empty());
    QVERIFY(exchangesBytes());
}

QTEST_APPLESS_MAIN(tst_ReadingThread)
#include "tst_readingthread.moc"
