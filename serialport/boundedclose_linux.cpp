#include "boundedclose.h"

#include "interruptsignal.h"

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace {

int interruptSignal() { return SIGRTMIN + 4; }

bool canInterrupt()
{
    static const bool installed = installInterruptHandler(interruptSignal());
    return installed;
}

// Output is flushed before the close, so a device that still holds the close
// this long takes nothing.
constexpr std::chrono::milliseconds kFirstInterrupt { 500 };
constexpr std::chrono::milliseconds kInterruptAgain { 50 };

// What the closing thread and its caller share; each holds a reference, so
// it lasts for whichever of them goes last.
struct Closing
{
    std::mutex mutex;
    std::condition_variable closed;
    bool done = false;
};

// On the closing thread, the only holder of fd.
void closeOwned(int fd, Closing &closing)
{
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, interruptSignal());
    pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
    // Not retried: Linux releases the descriptor even when close is interrupted.
    deviceClose.load()(fd);
    const std::lock_guard<std::mutex> lock(closing.mutex);
    closing.done = true;
    closing.closed.notify_all();
}

// Signals closer until it has closed, again and again, as a signal that comes
// before the close waits is lost; false once kCloseBound is up.
bool interruptUntilClosed(Closing &closing, std::thread &closer)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    const Clock::time_point giveUp = start + kCloseBound;
    Clock::time_point next = start + kFirstInterrupt;
    std::unique_lock<std::mutex> lock(closing.mutex);
    const auto isDone = [&] { return closing.done; };
    while (!closing.closed.wait_until(lock, std::min(next, giveUp), isDone)) {
        if (Clock::now() >= giveUp)
            return false;
        pthread_kill(closer.native_handle(), interruptSignal());
        next += kInterruptAgain;
    }
    return true;
}

} // namespace

std::atomic<DeviceClose> deviceClose { ::close };

void closeWithin(int fd)
{
    // Only the open file's last release waits. So the caller's own number,
    // closed first, returns at once and is free for the next open, and a
    // copy that the closing thread alone holds ends the wait: however late
    // that thread gets to it, it closes nothing but its own.
    const int owned = canInterrupt() ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    if (owned < 0) {
        deviceClose.load()(fd);
        return;
    }
    ::close(fd);
    const auto closing = std::make_shared<Closing>();
    std::thread closer;
    try {
        closer = std::thread([closing, owned] { closeOwned(owned, *closing); });
    } catch (const std::system_error &) {
        deviceClose.load()(owned);
        return;
    }
    if (interruptUntilClosed(*closing, closer))
        closer.join();
    else
        closer.detach(); // a close no signal ends; its thread finishes alone
}
