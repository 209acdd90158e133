#pragma once

// A self-pipe: its read end sits in the reading thread's poll() beside the
// device, so another thread can wake it (to stop, or because there is room
// in the receive buffer again).
class WakePipe
{
public:
    WakePipe();
    ~WakePipe();
    WakePipe(const WakePipe &) = delete;
    WakePipe &operator=(const WakePipe &) = delete;

    bool isValid() const { return m_readFd >= 0; }
    int pollFd() const { return m_readFd; }

    // Never blocks: a full pipe already holds a pending wake-up.
    void wake();
    void drain();

private:
    int m_readFd = -1;
    int m_writeFd = -1;
};
