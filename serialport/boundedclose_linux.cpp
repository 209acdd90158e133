#include "boundedclose.h"

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <pthread.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace {

// A signal of the real-time range, which neither Qt nor the C library uses.
int interruptSignal() { return SIGRTMIN + 4; }

void interrupted(int) { }

// Installs a handler that does nothing, without SA_RESTART, unless the
// program has one of its own, which interrupts the close just as well.
bool canInterrupt()
{
    static const bool installed = [] {
        struct sigaction current
        {
        };
        if (sigaction(interruptSignal(), nullptr, &current) != 0)
            return false;
        if (current.sa_handler != SIG_DFL)
            return current.sa_handler != SIG_IGN;
        struct sigaction action
        {
        };
        action.sa_handler = interrupted;
        sigemptyset(&action.sa_mask);
        return sigaction(interruptSignal(), &action, nullptr) == 0;
    }();
    return installed;
}

void closeUnmasked(int fd)
{
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, interruptSignal());
    pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
    // Not retried: Linux releases the descriptor even when close is interrupted.
    deviceClose.load()(fd);
}

constexpr std::chrono::milliseconds kInterruptAgain { 50 };
constexpr int kInterrupts = 40;

} // namespace

std::atomic<DeviceClose> deviceClose { ::close };

void closeWithin(int fd, std::chrono::milliseconds limit)
{
    if (!canInterrupt()) {
        deviceClose.load()(fd);
        return;
    }
    std::mutex mutex;
    std::condition_variable closed;
    bool done = false;
    std::thread closer;
    try {
        closer = std::thread([&] {
            closeUnmasked(fd);
            const std::lock_guard<std::mutex> lock(mutex);
            done = true;
            closed.notify_all();
        });
    } catch (const std::system_error &) {
        deviceClose.load()(fd);
        return;
    }
    std::unique_lock<std::mutex> lock(mutex);
    const auto isDone = [&] { return done; };
    // Again and again: a signal that comes before the close waits is lost.
    for (int i = 0; !closed.wait_for(lock, i ? kInterruptAgain : limit, isDone); ++i) {
        if (i == kInterrupts) {
            // A wait no signal ends: the thread may finish whenever it can.
            lock.unlock();
            closer.detach();
            return;
        }
        pthread_kill(closer.native_handle(), interruptSignal());
    }
    lock.unlock();
    closer.join();
}
