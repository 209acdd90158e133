#pragma once

#include "cserialport.h"
#include "cserialportlistener.h"
#include "ptypair.h"
#include "seamhook.h"
#include "serialdevice.h"

#include <QByteArray>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <termios.h>
#include <thread>
#include <vector>

// What the serial layer's tests share: a port on a pty pair with a listener
// on it, checked at the end of each test for the threads and descriptors it
// left behind.

constexpr unsigned int kReceiveBufferSize = 4096;
constexpr std::size_t kBurstSize = 64 * 1024;
constexpr int kBurstTimeoutMs = 30000;

QByteArray bytes(const std::vector<unsigned char> &data);

// No period shorter than the burst, so a lost, doubled or reordered chunk shows.
std::vector<unsigned char> burst();

int threadCount();
int openFdCount();

// A driver that has no mark/space parity: it takes the rest of each
// tcsetattr() and drops CMSPAR, as Linux drivers drop flags they lack.
class DriverWithoutMarkSpace
{
    static int set(int fd, int actions, const termios *tio);

    const SeamHook<DeviceSetAttr> m_hook { deviceSetAttr, set };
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

// A test class derives from this beside QObject, and its initTestCase(),
// init() and cleanup() call the first three.
class SerialFixture
{
protected:
    // Runtime helpers that start with a process's first extra thread (such
    // as ThreadSanitizer's) are then running before any thread is counted.
    void startHelperThreads();
    // A pty pair, and a port with a Receiver on it, not yet set up.
    void setUp();
    // Fails the test if it left a thread or a descriptor behind.
    void tearDown();

    bool openPort(int baud = 115200, Parity parity = ParityNone, StopBits stopBits = StopOne,
                  unsigned int readIntervalMs = 0);
    void setUpPort(const std::string &name, int baud, Parity parity, StopBits stopBits,
                   unsigned int readIntervalMs);
    // One short message each way on the current pty.
    bool exchangesBytes();

    int threadsAtStart = 0;
    int fdsAtStart = 0;
    std::unique_ptr<PtyPair> pty;
    std::unique_ptr<Receiver> receiver;
    std::unique_ptr<CSerialPort> port;
};
