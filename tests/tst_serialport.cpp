#include "boundedclose.h"
#include "cputime.h"
#include "cserialport.h"
#include "cserialportlistener.h"
#include "customspeed.h"
#include "ptypair.h"
#include "seamhook.h"
#include "serialdevice.h"
#include "serialdriver.h"
#include "serialporterror.h"
#include "speedrequests.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <linux/serial.h>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <set>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr unsigned int kReceiveBufferSize = 4096;
constexpr std::size_t kBurstSize = 64 * 1024;
constexpr int kBurstTimeoutMs = 30000;

QByteArray bytes(const std::vector<unsigned char> &data)
{
    return QByteArray(reinterpret_cast<const char *>(data.data()), int(data.size()));
}

std::vector<unsigned char> everyByteValue()
{
    std::vector<unsigned char> all(256);
    for (int i = 0; i < 256; ++i)
        all[i] = static_cast<unsigned char>(i);
    return all;
}

// No period shorter than the burst, so a lost, doubled or reordered chunk shows.
std::vector<unsigned char> burst()
{
    std::vector<unsigned char> data(kBurstSize);
    unsigned int state = 12345;
    for (unsigned char &byte : data) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<unsigned char>(state >> 16);
    }
    return data;
}

int entriesIn(const char *dir)
{
    DIR *listing = opendir(dir);
    int count = 0;
    while (dirent *entry = readdir(listing))
        count += entry->d_name[0] != '.';
    closedir(listing);
    return count - (std::string(dir) == "/proc/self/fd"); // the listing's own descriptor
}

int threadCount() { return entriesIn("/proc/self/task"); }

int openFdCount() { return entriesIn("/proc/self/fd"); }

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

// No new descriptor can be made for as long as this lives: the limit is put
// at the lowest free number.
class NoSpareDescriptors
{
public:
    NoSpareDescriptors()
    {
        int lowestFree = 0;
        while (fcntl(lowestFree, F_GETFD) >= 0)
            ++lowestFree;
        getrlimit(RLIMIT_NOFILE, &m_saved);
        rlimit none = m_saved;
        none.rlim_cur = rlim_t(lowestFree);
        m_set = setrlimit(RLIMIT_NOFILE, &none) == 0;
    }
    ~NoSpareDescriptors()
    {
        if (m_set)
            setrlimit(RLIMIT_NOFILE, &m_saved);
    }
    NoSpareDescriptors(const NoSpareDescriptors &) = delete;
    NoSpareDescriptors &operator=(const NoSpareDescriptors &) = delete;

    bool set() const { return m_set; }

private:
    rlimit m_saved {};
    bool m_set = false;
};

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

// A fresh terminal's defaults: echo, line editing, signals, CR/NL and XON/XOFF
// handling, stripping of bit 8. Each of them eats or changes bytes.
void makeCooked(int fd)
{
    termios tio {};
    tcgetattr(fd, &tio);
    tio.c_iflag |= BRKINT | ICRNL | INLCR | ISTRIP | IXON | IXOFF;
    tio.c_oflag |= OPOST | ONLCR;
    tio.c_lflag |= ECHO | ECHOE | ECHOK | ICANON | ISIG | IEXTEN;
    tcsetattr(fd, TCSANOW, &tio);
}

// Opens path in a child process as an unprivileged user (root passes
// TIOCEXCL); returns 0 if it could, the errno if not, -1 if the child could
// not drop its privileges here.
int openAsOtherUser(const std::string &path)
{
    constexpr uid_t kNobody = 65534;
    constexpr int kCannotDrop = 250;
    const pid_t child = fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        if (geteuid() == 0 && (setgid(kNobody) != 0 || setuid(kNobody) != 0))
            _exit(kCannotDrop);
        const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        _exit(fd >= 0 ? 0 : errno);
    }
    int status = 0;
    waitpid(child, &status, 0);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : kCannotDrop;
    return code == kCannotDrop ? -1 : code;
}

// A USB-serial driver's side of TIOCGSERIAL, TIOCSSERIAL and TIOCOUTQ, put in
// place of the real requests for one test. Each serial request may be
// refused with an errno.
class FakeSerialDriver
{
public:
    serial_struct serial {};
    int getError = 0;
    int setError = 0;
    // For a TIOCSSERIAL that changes the closing wait, as drivers answer a
    // user without CAP_SYS_ADMIN.
    int closingWaitError = 0;
    int queued = 0; // output the driver holds, for TIOCOUTQ
    int writes = 0; // every TIOCSSERIAL, refused or not
    int closingWaitChanges = 0; // every TIOCSSERIAL asking for another closing wait
    std::vector<int> flagsTaken; // the flags of each TIOCSSERIAL taken

    FakeSerialDriver() { s_current = this; }
    ~FakeSerialDriver() { s_current = nullptr; }

private:
    static int handle(int, unsigned long request, void *arg)
    {
        FakeSerialDriver &d = *s_current;
        if (request == TIOCOUTQ) {
            *static_cast<int *>(arg) = d.queued;
            return 0;
        }
        auto *given = static_cast<serial_struct *>(arg);
        int error = ENOTTY;
        if (request == TIOCGSERIAL) {
            error = d.getError;
        } else if (request == TIOCSSERIAL) {
            ++d.writes;
            const bool newClosingWait = given->closing_wait != d.serial.closing_wait;
            d.closingWaitChanges += newClosingWait;
            error = d.setError;
            if (error == 0 && newClosingWait)
                error = d.closingWaitError;
        }
        if (error != 0) {
            errno = error;
            return -1;
        }
        if (request == TIOCGSERIAL) {
            *given = d.serial;
        } else {
            d.serial = *given;
            d.flagsTaken.push_back(given->flags);
        }
        return 0;
    }

    static inline FakeSerialDriver *s_current = nullptr;
    const SeamHook<DriverIoctl> m_hook { serialDriverIoctl, handle };
};

// Flags a driver might hold, none of them ASYNC_LOW_LATENCY.
constexpr int kDriverFlags = ASYNC_SKIP_TEST | ASYNC_SPD_HI;
constexpr unsigned short kClosingWait = 3000;

// A driver that has no mark/space parity: it takes the rest of each
// tcsetattr() and drops CMSPAR, as Linux drivers drop flags they lack.
class DriverWithoutMarkSpace
{
    static int set(int fd, int actions, const termios *tio)
    {
        termios taken = *tio;
        taken.c_cflag &= ~CMSPAR;
        return SeamHook<DeviceSetAttr>::original()(fd, actions, &taken);
    }

    const SeamHook<DeviceSetAttr> m_hook { deviceSetAttr, set };
};

// Passes the driver requests on to the device and notes what each gave.
class DriverRequestLog
{
public:
    struct Request
    {
        unsigned long request;
        int result;
        int error;
    };
    static inline std::vector<Request> requests;

    DriverRequestLog() { requests.clear(); }

private:
    static int forward(int fd, unsigned long request, void *arg)
    {
        const int result = SeamHook<DriverIoctl>::original()(fd, request, arg);
        requests.push_back({ request, result, result < 0 ? errno : 0 });
        return result;
    }

    const SeamHook<DriverIoctl> m_hook { serialDriverIoctl, forward };
};

// Plays the window's part: the listener on the port's reading thread.
class Receiver : public CSerialPortListener
{
public:
    // What a call does; by default it reads every waiting byte. Set while
    // the port is closed.
    std::function<void(unsigned int)> onEvent;

    void attach(CSerialPort *port)
    {
        m_port = port;
        port->connectReadEvent(this);
    }

    void onReadEvent(const char *, unsigned int readBufferLen) override
    {
        m_lastWaiting = readBufferLen;
        m_maxWaiting = std::max(m_maxWaiting.load(), readBufferLen);
        ++m_calls;
        if (onEvent)
            onEvent(readBufferLen);
        else
            take(readBufferLen);
    }

    void take(unsigned int count)
    {
        std::vector<unsigned char> chunk(count);
        const int read = m_port->readData(chunk.data(), int(count));
        std::lock_guard<std::mutex> lock(m_mutex);
        if (read > 0)
            m_received.insert(m_received.end(), chunk.begin(), chunk.begin() + read);
    }

    QByteArray received() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return bytes(m_received);
    }
    std::size_t receivedSize() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received.size();
    }
    int calls() const { return m_calls; }
    int quietCalls() const { return m_quietCalls; }
    unsigned int lastWaiting() const { return m_lastWaiting; }
    unsigned int maxWaiting() const { return m_maxWaiting; }

    void onReadQuiet(const char *) override { ++m_quietCalls; }

    void onLineLost(const char *portName, int errorCode, const char *errorMessage) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_losses.push_back({ portName, errorCode, errorMessage, std::this_thread::get_id() });
    }

    struct Loss
    {
        std::string portName;
        int code;
        std::string message;
        std::thread::id thread;
    };
    std::vector<Loss> losses() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_losses;
    }

private:
    CSerialPort *m_port = nullptr;
    mutable std::mutex m_mutex;
    std::vector<unsigned char> m_received;
    std::atomic<int> m_calls { 0 };
    std::atomic<int> m_quietCalls { 0 };
    std::atomic<unsigned int> m_lastWaiting { 0 };
    std::atomic<unsigned int> m_maxWaiting { 0 };
    std::vector<Loss> m_losses;
};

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

enum class LineLoss { HangUp, HangUpWithBufferFull, ReadFails };

// How a connection ends.
enum class Ending { Close, Destroyed, LineLostThenClose, ReaderCannotStart };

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

Q_DECLARE_METATYPE(LineLoss)
Q_DECLARE_METATYPE(Ending)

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

class tst_SerialPort : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void textsMatchErrorCodes_data();
    void textsMatchErrorCodes();
    void passesEveryByteValueBothWays();
    void keepsSpeedStopBitsAndParity_data();
    void keepsSpeedStopBitsAndParity();
    void asksTheDriverForARateOutsideTheListByNumber_data();
    void asksTheDriverForARateOutsideTheListByNumber();
    void refusedOpenLeavesPortClosed_data();
    void refusedOpenLeavesPortClosed();
    void successfulOpenKeepsLastError();
    void openTwiceFailsWithAlreadyOpen();
    void readAndWriteNeedAnOpenPort();
    void deliversBurstCompleteAndInOrder_data();
    void deliversBurstCompleteAndInOrder();
    void waitsQuietlyWhileBufferIsFull();
    void readIntervalWaitsForQuietLine();
    void quietCallComesOnceAfterAQuietLine();
    void neverInterleavesWritesFromTwoThreads();
    void writeTakenInPartsStillWritesEverything();
    void closeWaitsForRunningHandler();
    void closeFromHandlerDoesNotWaitForItself();
    void writeGivesUpOnALineThatTakesNothing_data();
    void writeGivesUpOnALineThatTakesNothing();
    void closeReturnsAtOnceWhileAWriteWaits_data();
    void closeReturnsAtOnceWhileAWriteWaits();
    void closeEndsTheWaitForOutputTheDeviceHolds_data();
    void closeEndsTheWaitForOutputTheDeviceHolds();
    void closeThatNoSignalEndsLeavesTheNextOpenAlone();
    void hangUpCausesNoBusyLoopAndClosesPromptly();
    void lostLineIsReportedOnceOnTheReadingThread_data();
    void lostLineIsReportedOnceOnTheReadingThread();
    void readThatWouldBlockLosesNothing();
    void initDropsBytesLeftFromEarlierConnection();
    void reopensAfterClose();
    void exclusiveUseKeepsOthersOutUntilClose();
    void ptyRefusesDriverRequestsAndPortWorksAsBefore();
    void asksForLowLatencyUntilReleaseAndLeavesTheClosingWait_data();
    void asksForLowLatencyUntilReleaseAndLeavesTheClosingWait();
    void refusedDriverRequestsAreHarmless_data();
    void refusedDriverRequestsAreHarmless();

private:
    bool openPort(int baud = 115200, Parity parity = ParityNone, StopBits stopBits = StopOne,
                  unsigned int readIntervalMs = 0);
    void setUpPort(const std::string &name, int baud, Parity parity, StopBits stopBits,
                   unsigned int readIntervalMs);
    bool exchangesBytes();
    void readUntilComplete(std::size_t size);
    void remakePortWithoutSpareDescriptors();
    void end(Ending ending);

    int threadsAtStart = 0;
    int fdsAtStart = 0;
    std::unique_ptr<PtyPair> pty;
    std::unique_ptr<Receiver> receiver;
    std::unique_ptr<CSerialPort> port;
};

void tst_SerialPort::initTestCase()
{
    // Runtime helpers that start with a process's first extra thread (such
    // as ThreadSanitizer's) are then running before any thread is counted.
    pid_t tid = 0;
    std::thread([&tid] { tid = gettid(); }).join();
    // A joined thread can stay listed for a moment.
    const std::string entry = "/proc/self/task/" + std::to_string(tid);
    QTRY_VERIFY(access(entry.c_str(), F_OK) != 0);
}

void tst_SerialPort::init()
{
    threadsAtStart = threadCount();
    fdsAtStart = openFdCount();
    pty = std::make_unique<PtyPair>();
    port = std::make_unique<CSerialPort>();
    receiver = std::make_unique<Receiver>();
    receiver->attach(port.get());
}

void tst_SerialPort::cleanup()
{
    port.reset();
    receiver.reset();
    pty.reset();
    QTRY_COMPARE(threadCount(), threadsAtStart);
    QCOMPARE(openFdCount(), fdsAtStart);
}

void tst_SerialPort::setUpPort(const std::string &name, int baud, Parity parity, StopBits stopBits,
                               unsigned int readIntervalMs)
{
    port->init(name.c_str(), baud, parity, DataBits8, stopBits, FlowNone, kReceiveBufferSize);
    port->setReadIntervalTimeout(readIntervalMs);
}

bool tst_SerialPort::openPort(int baud, Parity parity, StopBits stopBits,
                              unsigned int readIntervalMs)
{
    setUpPort(pty->slaveName(), baud, parity, stopBits, readIntervalMs);
    return port->open();
}

// One short message each way on the current pty.
bool tst_SerialPort::exchangesBytes()
{
    const std::size_t before = receiver->receivedSize();
    pty->write("ping");
    const unsigned char pong[] = { 'p', 'o', 'n', 'g' };
    if (port->writeData(pong, sizeof pong) != int(sizeof pong))
        return false;
    if (bytes(pty->read(sizeof pong)) != QByteArray("pong"))
        return false;
    QElapsedTimer timer;
    timer.start();
    while (receiver->receivedSize() < before + 4 && timer.elapsed() < 5000)
        QTest::qWait(5);
    return receiver->received().mid(int(before)) == "ping";
}

void tst_SerialPort::textsMatchErrorCodes_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");

    QTest::newRow("-1") << -1 << "unknown error";
    QTest::newRow("0") << 0 << "success";
    QTest::newRow("1") << 1 << "general error";
    QTest::newRow("2") << 2 << "not implemented error";
    QTest::newRow("3, spelled as the window shows it") << 3 << "innet error";
    QTest::newRow("4") << 4 << "null pointer error";
    QTest::newRow("5") << 5 << "invalid param error";
    QTest::newRow("6") << 6 << "access denied error";
    QTest::newRow("7") << 7 << "out of memory error";
    QTest::newRow("8") << 8 << "timeout error";
    QTest::newRow("9") << 9 << "not init error";
    QTest::newRow("10") << 10 << "init failed error";
    QTest::newRow("11") << 11 << "already exist error";
    QTest::newRow("12") << 12 << "not exist error";
    QTest::newRow("13") << 13 << "already open error";
    QTest::newRow("14") << 14 << "not open error";
    QTest::newRow("15") << 15 << "open failed error";
    QTest::newRow("16") << 16 << "close failed error";
    QTest::newRow("17") << 17 << "write failed error";
    QTest::newRow("18") << 18 << "read failed error";
    QTest::newRow("19, undefined") << 19 << "undefined error code";
    QTest::newRow("-2, undefined") << -2 << "undefined error code";
    QTest::newRow("1000, undefined") << 1000 << "undefined error code";
}

void tst_SerialPort::textsMatchErrorCodes()
{
    QFETCH(int, code);
    QFETCH(QString, text);

    QCOMPARE(QString(serialPortErrorText(code)), text);
}

void tst_SerialPort::passesEveryByteValueBothWays()
{
    makeCooked(pty->masterFd());
    QVERIFY(openPort());
    const std::vector<unsigned char> all = everyByteValue();

    pty->write(all);
    QTRY_COMPARE(receiver->received(), bytes(all));

    QCOMPARE(port->writeData(all.data(), int(all.size())), int(all.size()));
    QCOMPARE(bytes(pty->read(all.size())), bytes(all));
    QVERIFY(pty->drain().empty());
}

void tst_SerialPort::keepsSpeedStopBitsAndParity_data()
{
    QTest::addColumn<int>("baud");
    QTest::addColumn<int>("stopBits");
    QTest::addColumn<int>("parity");
    QTest::addColumn<bool>("withoutMarkSpace"); // the driver drops CMSPAR
    QTest::addColumn<bool>("constantBit");

    QTest::newRow("300, 1 stop bit") << 300 << 0 << 0 << false << false;
    QTest::newRow("9600, 2 stop bits") << 9600 << 2 << 0 << false << false;
    QTest::newRow("14400 custom, 1 stop bit") << 14400 << 0 << 0 << false << false;
    QTest::newRow("56000 custom, 2 stop bits") << 56000 << 2 << 0 << false << false;
    QTest::newRow("115200, 1 stop bit") << 115200 << 0 << 0 << false << false;
    // A pty keeps CMSPAR, though it clears PARENB whatever the parity.
    QTest::newRow("9600, Space parity") << 9600 << 0 << 4 << false << true;
    QTest::newRow("9600, Even parity") << 9600 << 0 << 2 << false << false;
    QTest::newRow("9600, Even parity, driver without mark/space parity")
        << 9600 << 0 << 2 << true << false;
}

void tst_SerialPort::keepsSpeedStopBitsAndParity()
{
    QFETCH(int, baud);
    QFETCH(int, stopBits);
    QFETCH(int, parity);
    QFETCH(bool, withoutMarkSpace);
    QFETCH(bool, constantBit);

    std::optional<DriverWithoutMarkSpace> driver;
    if (withoutMarkSpace)
        driver.emplace();
    QVERIFY(openPort(baud, Parity(parity), StopBits(stopBits)));

    // Termios requests on a pty master act on the slave's settings.
    QCOMPARE(lineSpeed(pty->masterFd()), baud);
    termios tio {};
    QCOMPARE(tcgetattr(pty->masterFd(), &tio), 0);
    QCOMPARE(bool(tio.c_cflag & CSTOPB), stopBits == StopTwo);
    QCOMPARE(bool(tio.c_cflag & CMSPAR), constantBit);
    QVERIFY(!(tio.c_cflag & PARODD));
    QVERIFY(exchangesBytes());
}

void tst_SerialPort::asksTheDriverForARateOutsideTheListByNumber_data()
{
    QTest::addColumn<int>("baud");
    QTest::addColumn<bool>("byNumber");

    QTest::newRow("14400") << 14400 << true;
    QTest::newRow("56000") << 56000 << true;
    QTest::newRow("250000") << 250000 << true;
    // tcsetattr() sets it, with nothing asked beside.
    QTest::newRow("115200, in the list") << 115200 << false;
}

void tst_SerialPort::asksTheDriverForARateOutsideTheListByNumber()
{
    QFETCH(int, baud);
    QFETCH(bool, byNumber);
    const SpeedRequests driver;

    QVERIFY(openPort(baud));

    const std::vector<SpeedRequests::Asked> asked = driver.asked();
    QCOMPARE(asked.size(), std::size_t(byNumber));
    for (const SpeedRequests::Asked &request : asked) {
        QVERIFY(request.byNumber);
        QCOMPARE(request.inputRate, unsigned(baud));
        QCOMPARE(request.outputRate, unsigned(baud));
    }
    QCOMPARE(lineSpeed(pty->masterFd()), baud);
    QVERIFY(exchangesBytes());
}

void tst_SerialPort::refusedOpenLeavesPortClosed_data()
{
    QTest::addColumn<QString>("device");
    QTest::addColumn<int>("baud");
    QTest::addColumn<int>("parity");
    QTest::addColumn<int>("stopBits");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");

    QTest::newRow("Mark parity") << "pty" << 115200 << 3 << 0 << 5 << "invalid param error";
    QTest::newRow("Space parity, driver without mark/space parity")
        << "pty without mark/space" << 115200 << 4 << 0 << 5 << "invalid param error";
    QTest::newRow("1.5 stop bits") << "pty" << 115200 << 0 << 1 << 5 << "invalid param error";
    QTest::newRow("custom speed refused by the driver")
        << "pty refusing custom speeds" << 14400 << 0 << 0 << 5 << "invalid param error";
    QTest::newRow("baud 0") << "pty" << 0 << 0 << 0 << 5 << "invalid param error";
    QTest::newRow("missing device") << "missing" << 115200 << 0 << 0 << 12 << "not exist error";
    QTest::newRow("regular file") << "file" << 115200 << 0 << 0 << 5 << "invalid param error";
    QTest::newRow("directory") << "directory" << 115200 << 0 << 0 << 15 << "open failed error";
}

void tst_SerialPort::refusedOpenLeavesPortClosed()
{
    QFETCH(QString, device);
    QFETCH(int, baud);
    QFETCH(int, parity);
    QFETCH(int, stopBits);
    QFETCH(int, code);
    QFETCH(QString, message);

    QTemporaryDir dir;
    std::string name = pty->slaveName();
    if (device == "missing")
        name = dir.filePath("ttyUSB9").toStdString();
    if (device == "directory")
        name = dir.path().toStdString();
    if (device == "file") {
        name = dir.filePath("firmware.bin").toStdString();
        QVERIFY(close(::open(name.c_str(), O_CREAT | O_WRONLY, 0644)) == 0);
    }
    std::optional<DriverWithoutMarkSpace> driver;
    if (device == "pty without mark/space")
        driver.emplace();
    std::optional<SpeedRequests> speeds;
    if (device == "pty refusing custom speeds")
        speeds.emplace(EINVAL);
    const int threads = threadCount();
    const int fds = openFdCount();

    setUpPort(name, baud, Parity(parity), StopBits(stopBits), 0);
    QVERIFY(!port->open());

    QCOMPARE(port->getLastError(), code);
    QCOMPARE(QString(port->getLastErrorMsg()), message);
    const char *text = nullptr;
    QCOMPARE(port->getLastError(&text), code);
    QCOMPARE(QString(text), message);
    QVERIFY(!port->isOpen());
    // The close's own thread is joined, but can stay listed for a moment.
    QTRY_COMPARE(threadCount(), threads);
    QCOMPARE(openFdCount(), fds);
}

void tst_SerialPort::successfulOpenKeepsLastError()
{
    setUpPort("/dev/kz73c-not-there", 115200, ParityNone, StopOne, 0);
    QVERIFY(!port->open());
    QCOMPARE(port->getLastError(), int(ErrorNotExist));

    QVERIFY(openPort());
    QCOMPARE(port->getLastError(), int(ErrorNotExist));
}

void tst_SerialPort::openTwiceFailsWithAlreadyOpen()
{
    QVERIFY(openPort());
    const int threads = threadCount();

    QVERIFY(!port->open());
    QCOMPARE(port->getLastError(), int(ErrorAlreadyOpen));
    QCOMPARE(QString(port->getLastErrorMsg()), QString("already open error"));
    QVERIFY(port->isOpen());
    QCOMPARE(threadCount(), threads);
    QVERIFY(exchangesBytes());
}

void tst_SerialPort::readAndWriteNeedAnOpenPort()
{
    unsigned char byte = 0x55;
    QCOMPARE(port->readData(&byte, 1), -1);
    QCOMPARE(port->getLastError(), int(ErrorNotOpen));
    port->init("", 0, ParityNone, DataBits8, StopOne, FlowNone, 0);
    QCOMPARE(port->writeData(&byte, 1), -1);
    QCOMPARE(port->getLastError(), int(ErrorNotOpen));

    QVERIFY(openPort());
    port->close();
    QVERIFY(!port->isOpen());
    QCOMPARE(port->writeData(&byte, 1), -1);
    QCOMPARE(QString(port->getLastErrorMsg()), QString("not open error"));
    QVERIFY(pty->drain().empty());
}

void tst_SerialPort::deliversBurstCompleteAndInOrder_data()
{
    QTest::addColumn<unsigned int>("readLimit");
    QTest::addColumn<int>("pauseUs");

    QTest::newRow("handler reads everything at once") << kReceiveBufferSize << 0;
    // Keeps the receive buffer full, so the port has to stop reading the line.
    QTest::newRow("handler reads slowly") << 100u << 2000;
    // The port must go on reading once another thread has made room.
    QTest::newRow("another thread reads") << 0u << 0;
}

void tst_SerialPort::deliversBurstCompleteAndInOrder()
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

void tst_SerialPort::waitsQuietlyWhileBufferIsFull()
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
void tst_SerialPort::readUntilComplete(std::size_t size)
{
    QElapsedTimer timer;
    timer.start();
    while (receiver->receivedSize() < size && timer.elapsed() < kBurstTimeoutMs) {
        receiver->take(kReceiveBufferSize);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void tst_SerialPort::readIntervalWaitsForQuietLine()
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
void tst_SerialPort::quietCallComesOnceAfterAQuietLine()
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

void tst_SerialPort::neverInterleavesWritesFromTwoThreads()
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

void tst_SerialPort::writeTakenInPartsStillWritesEverything()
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

void tst_SerialPort::closeWaitsForRunningHandler()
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

void tst_SerialPort::closeFromHandlerDoesNotWaitForItself()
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

// Poll timeouts are rounded to whole milliseconds.
constexpr qint64 kTimerSlackMs = 20;
// How far past its limit a write or a close may return on a loaded machine.
constexpr qint64 kLateMs = 2000;
// Whatever the device does, close() is back within this: the layer's own
// bound and what a loaded machine adds.
constexpr qint64 kCloseLimitMs = 2000;

void tst_SerialPort::writeGivesUpOnALineThatTakesNothing_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("repeated"); // until one write fails
    QTest::addColumn<int>("readAfterMs"); // -1: the far end never reads

    QTest::newRow("write larger than the line holds") << int(kBurstSize) << false << -1;
    QTest::newRow("block frames until the line is full") << 265 << true << -1;
    QTest::newRow("far end reads again well within the limit")
        << int(kBurstSize) << false << CSerialPort::kWriteTimeoutMs / 4;
}

void tst_SerialPort::writeGivesUpOnALineThatTakesNothing()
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

void tst_SerialPort::closeReturnsAtOnceWhileAWriteWaits_data()
{
    QTest::addColumn<bool>("fromHandler");

    QTest::newRow("write waiting on another thread") << false;
    // As the window writes each frame: from its handler on the reading thread.
    QTest::newRow("handler's write waiting on the reading thread") << true;
}

void tst_SerialPort::closeReturnsAtOnceWhileAWriteWaits()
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

void tst_SerialPort::hangUpCausesNoBusyLoopAndClosesPromptly()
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

void tst_SerialPort::lostLineIsReportedOnceOnTheReadingThread_data()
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

void tst_SerialPort::lostLineIsReportedOnceOnTheReadingThread()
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
void tst_SerialPort::readThatWouldBlockLosesNothing()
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

void tst_SerialPort::initDropsBytesLeftFromEarlierConnection()
{
    receiver->onEvent = [](unsigned int) {};
    QVERIFY(openPort());
    pty->write("stale");
    QTRY_COMPARE(receiver->lastWaiting(), 5u);
    port->close();
    pty->write("queued while closed");

    receiver->onEvent = nullptr;
    QVERIFY(openPort());
    unsigned char left[64];
    QCOMPARE(port->readData(left, sizeof left), 0);
    pty->write("fresh");
    QTRY_COMPARE(receiver->received(), QByteArray("fresh"));
}

void tst_SerialPort::reopensAfterClose()
{
    QVERIFY(openPort());
    QVERIFY(exchangesBytes());
    port->close();

    QVERIFY(port->open());
    QVERIFY(port->isOpen());
    QVERIFY(exchangesBytes());
}

void tst_SerialPort::exclusiveUseKeepsOthersOutUntilClose()
{
    // The pts node belongs to root; let the other user past the file mode so
    // only the exclusive flag can keep it out.
    QCOMPARE(chmod(pty->slaveName().c_str(), 0666), 0);
    if (openAsOtherUser(pty->slaveName()) != 0)
        QSKIP("no unprivileged user can open the pty here");
    QVERIFY(openPort());

    const int whileOpen = openAsOtherUser(pty->slaveName());
    port->close();
    const int afterClose = openAsOtherUser(pty->slaveName());

    QCOMPARE(whileOpen, EBUSY);
    QCOMPARE(afterClose, 0);
}

void tst_SerialPort::ptyRefusesDriverRequestsAndPortWorksAsBefore()
{
    const int errorBefore = port->getLastError();
    DriverRequestLog log;

    QVERIFY(openPort());
    QVERIFY(exchangesBytes());
    port->close();

    QVERIFY(!port->isOpen());
    QCOMPARE(port->getLastError(), errorBefore);
    // A pty has no serial driver behind it: each request is asked and refused,
    // so nothing is set and nothing put back.
    QVERIFY(!log.requests.empty());
    for (const DriverRequestLog::Request &request : log.requests) {
        QCOMPARE(request.request, static_cast<unsigned long>(TIOCGSERIAL));
        QCOMPARE(request.result, -1);
        QVERIFY(request.error == ENOTTY || request.error == EINVAL);
    }
    QVERIFY(port->open());
    QVERIFY(exchangesBytes());
}

void tst_SerialPort::asksForLowLatencyUntilReleaseAndLeavesTheClosingWait_data()
{
    QTest::addColumn<Ending>("ending");
    QTest::addColumn<int>("queuedAtClose");

    QTest::newRow("close()") << Ending::Close << 0;
    QTest::newRow("port destroyed while open") << Ending::Destroyed << 0;
    QTest::newRow("output the device has not taken") << Ending::Close << 4240;
    // The window closes the port once the reading thread has reported it.
    QTest::newRow("line lost, then close()") << Ending::LineLostThenClose << 0;
    QTest::newRow("reading thread cannot start") << Ending::ReaderCannotStart << 0;
}

// Whatever the driver was asked for, it holds as it was before the open once
// the port has let go of it; the closing wait it is never asked to change.
void tst_SerialPort::asksForLowLatencyUntilReleaseAndLeavesTheClosingWait()
{
    QFETCH(Ending, ending);
    QFETCH(int, queuedAtClose);
    FakeSerialDriver driver;
    driver.serial.flags = kDriverFlags;
    driver.serial.closing_wait = kClosingWait;

    if (ending == Ending::ReaderCannotStart) {
        remakePortWithoutSpareDescriptors();
        QVERIFY(!openPort());
        QCOMPARE(port->getLastError(), int(ErrorInner));
    } else {
        QVERIFY(openPort());
        QCOMPARE(driver.serial.flags, kDriverFlags | ASYNC_LOW_LATENCY);
        QCOMPARE(driver.serial.closing_wait, kClosingWait);
        QVERIFY(exchangesBytes());
        driver.queued = queuedAtClose;
        end(ending);
    }

    const std::vector<int> taken { kDriverFlags | int(ASYNC_LOW_LATENCY), kDriverFlags };
    QCOMPARE(driver.flagsTaken, taken);
    QCOMPARE(driver.closingWaitChanges, 0);
    QCOMPARE(driver.serial.flags, kDriverFlags);
    QCOMPARE(driver.serial.closing_wait, kClosingWait);
}

// The port again, made while no descriptor is to be had: it has no wake-up
// pipe, without which its reading thread cannot start.
void tst_SerialPort::remakePortWithoutSpareDescriptors()
{
    port.reset();
    {
        const NoSpareDescriptors none;
        QVERIFY(none.set());
        port = std::make_unique<CSerialPort>();
    }
    receiver->attach(port.get());
}

void tst_SerialPort::end(Ending ending)
{
    switch (ending) {
    case Ending::Destroyed:
        port.reset();
        return;
    case Ending::LineLostThenClose:
        pty->closeMaster();
        QTRY_COMPARE(receiver->losses().size(), std::size_t(1));
        break;
    default:
        break;
    }
    port->close();
}

void tst_SerialPort::refusedDriverRequestsAreHarmless_data()
{
    QTest::addColumn<int>("flags");
    QTest::addColumn<unsigned short>("closingWait");
    QTest::addColumn<int>("getError");
    QTest::addColumn<int>("setError");
    QTest::addColumn<int>("closingWaitError");
    QTest::addColumn<int>("flagsWhileOpen");
    QTest::addColumn<int>("writes");

    const int lowLatency = kDriverFlags | int(ASYNC_LOW_LATENCY);
    QTest::newRow("no TIOCGSERIAL (ENOTTY)")
        << kDriverFlags << kClosingWait << ENOTTY << 0 << 0 << kDriverFlags << 0;
    QTest::newRow("no TIOCSSERIAL (ENOTTY)")
        << kDriverFlags << kClosingWait << 0 << ENOTTY << 0 << kDriverFlags << 1;
    QTest::newRow("TIOCSSERIAL refused (EINVAL)")
        << kDriverFlags << kClosingWait << 0 << EINVAL << 0 << kDriverFlags << 1;
    QTest::newRow("TIOCSSERIAL denied (EPERM)")
        << kDriverFlags << kClosingWait << 0 << EPERM << 0 << kDriverFlags << 1;
    // Low latency is set and put back in requests that keep the closing wait.
    QTest::newRow("closing wait denied (EPERM), as to an ordinary user")
        << kDriverFlags << kClosingWait << 0 << 0 << EPERM << lowLatency << 2;
    QTest::newRow("already low latency and no closing wait, nothing to ask")
        << lowLatency << static_cast<unsigned short>(ASYNC_CLOSING_WAIT_NONE) << 0 << 0 << 0
        << lowLatency << 0;
}

void tst_SerialPort::refusedDriverRequestsAreHarmless()
{
    QFETCH(int, flags);
    QFETCH(unsigned short, closingWait);
    QFETCH(int, getError);
    QFETCH(int, setError);
    QFETCH(int, closingWaitError);
    QFETCH(int, flagsWhileOpen);
    QFETCH(int, writes);
    FakeSerialDriver driver;
    driver.serial.flags = flags;
    driver.serial.closing_wait = closingWait;
    driver.getError = getError;
    driver.setError = setError;
    driver.closingWaitError = closingWaitError;
    const int errorBefore = port->getLastError();

    QVERIFY(openPort());
    QVERIFY(port->isOpen());
    QCOMPARE(port->getLastError(), errorBefore);
    QCOMPARE(driver.serial.flags, flagsWhileOpen);
    QCOMPARE(driver.serial.closing_wait, closingWait);
    QVERIFY(exchangesBytes());
    port->close();

    QCOMPARE(driver.serial.flags, flags);
    QCOMPARE(driver.serial.closing_wait, closingWait);
    QCOMPARE(driver.closingWaitChanges, 0);
    // Only what was changed is put back.
    QCOMPARE(driver.writes, writes);
    QCOMPARE(port->getLastError(), errorBefore);
}

void tst_SerialPort::closeEndsTheWaitForOutputTheDeviceHolds_data()
{
    QTest::addColumn<int>("holdMs");
    QTest::addColumn<bool>("interrupted");

    QTest::newRow("a device that takes nothing") << 10000 << true;
    QTest::newRow("a close that ends by itself") << 100 << false;
}

void tst_SerialPort::closeEndsTheWaitForOutputTheDeviceHolds()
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
void tst_SerialPort::closeThatNoSignalEndsLeavesTheNextOpenAlone()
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

QTEST_APPLESS_MAIN(tst_SerialPort)
#include "tst_serialport.moc"
