/*
 * Builds and checks the surroundings of a serial test: a pty pair, a port on its slave side and a
 * receiver listening to that port. setUp() counts threads and descriptors before it creates
 * anything, and tearDown() compares against those counts once all is destroyed, so the two must be
 * called in pairs. The port is opened separately, after setUp().
 */
#include "serialfixture.h"

#include <QElapsedTimer>
#include <QTest>

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

QByteArray bytes(const std::vector<unsigned char> &data)
{
    return QByteArray(reinterpret_cast<const char *>(data.data()), int(data.size()));
}

std::vector<unsigned char> burst()
{
    std::vector<unsigned char> data(kBurstSize);
    unsigned int state = 12345;
    for (unsigned char &byte : data) {
        // A fixed seed gives the same bytes on every run; the higher bits are used because the low
        // bits of such a generator repeat soon.
        state = state * 1103515245u + 12345u;
        byte = static_cast<unsigned char>(state >> 16);
    }
    return data;
}

namespace {

int entriesIn(const char *dir)
{
    DIR *listing = opendir(dir);
    int count = 0;
    while (dirent *entry = readdir(listing))
        count += entry->d_name[0] != '.';
    closedir(listing);
    return count - (std::string(dir) == "/proc/self/fd"); // the listing's own descriptor
}

} // namespace

int threadCount() { return entriesIn("/proc/self/task"); }

int openFdCount() { return entriesIn("/proc/self/fd"); }

int DriverWithoutMarkSpace::set(int fd, int actions, const termios *tio)
{
    // The caller's settings are const, so the flag is dropped in a copy.
    termios taken = *tio;
    taken.c_cflag &= ~CMSPAR;
    return SeamHook<DeviceSetAttr>::original()(fd, actions, &taken);
}

void SerialFixture::startHelperThreads()
{
    pid_t tid = 0;
    std::thread([&tid] { tid = gettid(); }).join();
    // A joined thread can stay listed for a moment.
    const std::string entry = "/proc/self/task/" + std::to_string(tid);
    QTRY_VERIFY(access(entry.c_str(), F_OK) != 0);
}

void SerialFixture::setUp()
{
    threadsAtStart = threadCount();
    fdsAtStart = openFdCount();
    pty = std::make_unique<PtyPair>();
    port = std::make_unique<CSerialPort>();
    receiver = std::make_unique<Receiver>();
    receiver->attach(port.get());
}

void SerialFixture::tearDown()
{
    // The port goes first, as it was given a pointer to the receiver and uses the pty.
    port.reset();
    receiver.reset();
    pty.reset();
    // Ended threads may stay listed briefly, so this count is retried; descriptors are compared
    // once, after it.
    QTRY_COMPARE(threadCount(), threadsAtStart);
    QCOMPARE(openFdCount(), fdsAtStart);
}

void SerialFixture::setUpPort(const std::string &name, int baud, Parity parity, StopBits stopBits,
                              unsigned int readIntervalMs)
{
    port->init(name.c_str(), baud, parity, DataBits8, stopBits, FlowNone, kReceiveBufferSize);
    port->setReadIntervalTimeout(readIntervalMs);
}

bool SerialFixture::openPort(int baud, Parity parity, StopBits stopBits,
                             unsigned int readIntervalMs)
{
    setUpPort(pty->slaveName(), baud, parity, stopBits, readIntervalMs);
    return port->open();
}

bool SerialFixture::exchangesBytes()
{
    // Earlier traffic stays in the receiver, so only what arrives beyond this size is compared.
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
