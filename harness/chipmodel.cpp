// The chip model's thread: it reads what the program writes and splits it
// into messages, records both directions with their times, and writes each
// planned answer when it is due. How it chooses an answer is in
// chipmodelanswers.cpp.
#include "chipmodelinternal.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <unistd.h>

using namespace std::chrono_literals;
using namespace chipmodel;

namespace {

constexpr std::size_t kCommandSize = 8;
constexpr std::size_t kBlockHeader = 7;
constexpr std::size_t kCrc = 2;
constexpr std::size_t kMaxData = 256;
constexpr std::size_t kReadChunk = 4096;

} // namespace

// Takes one byte for a bound up to 256 and two, high byte first, for a larger one, if a second is
// left. From 02 05, a bound of 1000 gives 0205 = 517, while a bound of 100 gives 2 and leaves the
// 05 for the next choice.
unsigned ByteChoices::below(unsigned bound)
{
    if (m_at >= m_size)
        return 0;
    unsigned value = m_data[m_at++];
    if (bound > 256 && m_at < m_size)
        value = value << 8 | m_data[m_at++];
    return value % bound;
}

ChipModel::ChipModel(PtyPair &line, Choices &choices) : m_line(line), m_choices(choices)
{
    // Both ends must not block: run() empties the pipe by reading until a read fails, and
    // enqueue() writes to it while the mutex is held.
    if (::pipe2(m_wake, O_NONBLOCK | O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    ::fcntl(m_line.fd(), F_SETFL, ::fcntl(m_line.fd(), F_GETFL) | O_NONBLOCK);
    m_lastActivity = Clock::now();
    // Started last, because run() uses the pipe and the non-blocking line at once.
    m_thread = std::thread([this] { run(); });
}

ChipModel::~ChipModel()
{
    // The thread polls the pipe, so it has to be gone before the ends are closed.
    stop();
    ::close(m_wake[0]);
    ::close(m_wake[1]);
}

// May be called more than once, as the destructor does after a test's own call: a joined thread is
// not joined again, and leftover bytes are recorded once.
void ChipModel::stop()
{
    {
        // The lock is held in this inner scope only. run() needs the mutex to see m_stop, so
        // joining while holding it would never return.
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    // With nothing planned the thread sleeps in poll() without a time limit; this byte wakes it.
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = ::write(m_wake[1], &byte, 1);
    if (m_thread.joinable())
        m_thread.join();
    std::lock_guard lock(m_mutex);
    // A frame cut short is as much a fault of the program's as garbage.
    if (!m_in.empty()) {
        Message m;
        m.bytes = m_in;
        m.firstRead = m_inTimes.front();
        m.lastRead = m_inTimes.back();
        // The kind stays Unknown, whatever frame the bytes began. The message gets no answer and
        // is not joined to unknown bytes before it.
        m_record.messages.push_back(m);
        m_in.clear();
        m_inTimes.clear();
    }
}

ChipModel::Record ChipModel::record() const
{
    std::lock_guard lock(m_mutex);
    return m_record;
}

std::size_t ChipModel::messageCount() const
{
    std::lock_guard lock(m_mutex);
    return m_record.messages.size();
}

std::size_t ChipModel::writeCount() const
{
    std::lock_guard lock(m_mutex);
    return m_record.writes.size();
}

ChipModel::Clock::time_point ChipModel::lastActivity() const
{
    std::lock_guard lock(m_mutex);
    return m_lastActivity;
}

void ChipModel::answerLastAgain()
{
    std::lock_guard lock(m_mutex);
    if (m_record.messages.empty())
        return;
    // An empty reply means there is none for this kind of message, and nothing is planned.
    const Bytes right = rightReply(m_record.messages.back());
    if (!right.empty())
        enqueue({ { right } }, "late: the right reply to the last message");
}

void ChipModel::send(const Bytes &bytes, const std::string &why)
{
    std::lock_guard lock(m_mutex);
    enqueue({ { bytes } }, why);
}

std::uint16_t ChipModel::crc16(const std::uint8_t *data, std::size_t size)
{
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

const char *ChipModel::kindName(Kind kind)
{
    switch (kind) {
    case Kind::FirmwareInfo:
        return "firmware info";
    case Kind::BootMode:
        return "boot mode";
    case Kind::Block:
        return "block";
    case Kind::Cmd34:
        return "command 34";
    case Kind::Cmd35:
        return "command 35";
    case Kind::Cmd36:
        return "command 36";
    case Kind::Unknown:
        return "unknown bytes";
    }
    return "";
}

void ChipModel::run()
{
    for (;;) {
        // Minus one makes poll() wait until the line or the pipe has something to read.
        int timeoutMs = -1;
        {
            std::lock_guard lock(m_mutex);
            if (m_stop)
                return;
            if (!m_due.empty()) {
                const auto at = std::max(m_due.front().at, m_muteUntil);
                // Rounds up to whole milliseconds: 1.2 ms left becomes 2. Rounded down, poll()
                // would wake early and spin with a timeout of 0 until the write is due.
                const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                    at - Clock::now() + 999us);
                // A write already overdue gives a negative wait, which poll() would take as no
                // limit.
                timeoutMs = int(std::max<long>(0, long(wait.count())));
            }
        }
        // A write planned after the lock was released is not missed: its byte is still in the
        // pipe, so poll() returns at once.
        pollfd fds[2] = { { m_line.fd(), POLLIN, 0 }, { m_wake[0], POLLIN, 0 } };
        if (::poll(fds, 2, timeoutMs) < 0 && errno != EINTR)
            return;
        if (fds[1].revents & POLLIN) {
            char drain[64];
            // Emptied completely, since a byte left behind would make the next poll() return at
            // once.
            while (::read(m_wake[0], drain, sizeof drain) > 0) { }
        }
        readAvailable();
        writeDue();
    }
}

// Must be called without m_mutex held, since it locks the mutex itself for each chunk. It reads
// until the line has nothing more, which is why the line has to be non-blocking.
void ChipModel::readAvailable()
{
    std::uint8_t chunk[kReadChunk];
    for (;;) {
        const ssize_t n = ::read(m_line.fd(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        // Taken after the read returned, and shared by all bytes of the chunk.
        const Clock::time_point at = Clock::now();
        std::lock_guard lock(m_mutex);
        m_in.insert(m_in.end(), chunk, chunk + n);
        m_inTimes.insert(m_inTimes.end(), std::size_t(n), at);
        m_lastActivity = at;
        parse();
    }
}

// Splits what the program wrote into its messages; a byte that begins none
// is kept as unknown, joined with the unknown bytes right before it.
void ChipModel::parse()
{
    // Runs with m_mutex held. A return leaves an unfinished message in m_in, where the next read
    // completes it or stop() records it.
    for (;;) {
        if (m_in.empty())
            return;
        std::size_t size = 0;
        Kind kind = Kind::Unknown;
        const auto need = [&](std::size_t n) { return m_in.size() < n; };
        if (m_in[0] == kRequest) {
            if (need(2))
                return;
            // After an unknown second byte only the first is given up; the second may begin a
            // message itself.
            size = m_in[1] == kFirmwareInfo || m_in[1] == kBootMode ? 2 : 1;
            kind = m_in[1] == kFirmwareInfo ? Kind::FirmwareInfo
                : m_in[1] == kBootMode      ? Kind::BootMode
                                            : Kind::Unknown;
        } else if (m_in[0] == kStart0) {
            if (need(3))
                return;
            // Holds unless a whole frame is recognised below. A block with an impossible length
            // also loses just this byte, and its other bytes are then tried as starts.
            size = 1;
            if (m_in[1] == kStart1 && m_in[2] == kBlock) {
                if (need(kBlockHeader))
                    return;
                const std::size_t length = std::size_t(m_in[5] << 8 | m_in[6]);
                if (length >= 1 && length <= kMaxData) {
                    if (need(kBlockHeader + length + kCrc))
                        return;
                    size = kBlockHeader + length + kCrc;
                    kind = Kind::Block;
                }
            } else if (m_in[1] == kStart1 && m_in[2] >= 0x34 && m_in[2] <= 0x36) {
                if (need(kCommandSize))
                    return;
                size = kCommandSize;
                kind = m_in[2] == 0x34 ? Kind::Cmd34 : m_in[2] == 0x35 ? Kind::Cmd35 : Kind::Cmd36;
            }
        } else {
            size = 1;
        }
        Message m;
        m.kind = kind;
        m.bytes.assign(m_in.begin(), m_in.begin() + long(size));
        m.firstRead = m_inTimes.front();
        m.lastRead = m_inTimes[size - 1];
        if (kind == Kind::Block)
            m.block = m.bytes[3] << 8 | m.bytes[4];
        m_in.erase(m_in.begin(), m_in.begin() + long(size));
        m_inTimes.erase(m_inTimes.begin(), m_inTimes.begin() + long(size));
        std::vector<Message> &all = m_record.messages;
        // plan() is not called for the joined bytes, so a run of garbage is planned for once, when
        // it held only its first byte.
        if (kind == Kind::Unknown && !all.empty() && all.back().kind == Kind::Unknown) {
            all.back().bytes.insert(all.back().bytes.end(), m.bytes.begin(), m.bytes.end());
            all.back().lastRead = m.lastRead;
            continue;
        }
        all.push_back(m);
        // Also under the lock. The reference stays valid only until another message is added to
        // the vector.
        plan(all.back());
    }
}

// Written in order after anything still planned.
void ChipModel::enqueue(std::vector<Planned> writes, const std::string &why)
{
    m_record.plans.push_back(why);
    // Starts from now or from the last planned write, whichever is later, and adds up the gaps. If
    // the last is due in 30 ms, gaps of 0 and 20 put the new ones at 30 and 50. The due times in
    // m_due therefore never decrease, and its front is the next to go.
    Clock::time_point at = Clock::now();
    if (!m_due.empty())
        at = std::max(at, m_due.back().at);
    for (Planned &w : writes) {
        at += w.gap;
        m_due.push_back({ std::move(w.bytes), at, w.muteAfter });
    }
    // The thread may be in a poll() whose timeout was worked out before these writes were planned.
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = ::write(m_wake[1], &byte, 1);
}

void ChipModel::writeDue()
{
    for (;;) {
        Due item;
        {
            std::lock_guard lock(m_mutex);
            const Clock::time_point now = Clock::now();
            // A stop drops whatever is still planned, and a mute holds back writes that are
            // already due.
            if (m_stop || m_due.empty() || m_due.front().at > now || m_muteUntil > now)
                return;
            // Taken out under the lock but written without it, so that other threads can plan
            // writes or read the record while a slow write goes on.
            item = std::move(m_due.front());
            m_due.pop_front();
        }
        // What the program wrote before this write is read first, so that
        // its times say what the chip had heard when it wrote.
        readAvailable();
        std::size_t done = 0;
        const Clock::time_point start = Clock::now();
        while (done < item.bytes.size()) {
            const ssize_t n
                = ::write(m_line.fd(), item.bytes.data() + done, item.bytes.size() - done);
            if (n > 0) {
                done += std::size_t(n);
                continue;
            }
            // EAGAIN means the line is full for now; the rest is tried again a millisecond later.
            if (n < 0 && errno != EINTR && errno != EAGAIN)
                break;
            std::this_thread::sleep_for(1ms);
        }
        const Clock::time_point end = Clock::now();
        std::lock_guard lock(m_mutex);
        m_record.writes.push_back({ item.bytes, start, end });
        m_lastActivity = end;
        // The silence counts from the end of the short reply. Writes that fall due meanwhile stay
        // queued, and run() sleeps until the mute is over unless something wakes it.
        if (item.muteAfter)
            m_muteUntil = end + kMuteAfterShortReply;
    }
}
