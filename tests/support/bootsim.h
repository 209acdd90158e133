#pragma once

#include "lineend.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The chip's bootloader on the chip's end of a line. A thread of its own
// parses what the program writes, checks every byte of it, answers as the
// bootloader does and records both directions, so a test can flash through the
// real program and then read what went over the line.
//
// Deliberately independent of the program's frame and CRC code: it has to
// catch the program's mistakes, not repeat them.
//
// While a BootSim lives it owns the line's end: the test leaves it alone (no
// write, read or hang-up) and uses send() and unplug().
//
// Checks, each failure kept as a readable line in errors():
// - the CRC of every frame; the constant bytes 00 01 AA of command frames;
// - block numbers in sequence from 1 (block 1 after ready, n + 1 after the
//   acknowledgement of n); a data length of 1..256, and 256 for every block
//   that another block follows;
// - order: a message must answer the acknowledgement the simulator wrote last,
//   and only once: a block after 32 or 33, command 34 after 33, command 35
//   after 34 or 36, command 36 after 32. The two-byte requests may come at any
//   time; the boot-mode request forgets the pending acknowledgement;
// - bytes that form no message are recorded as one Unknown message per run of
//   such bytes (a run ends at the next message or after a short quiet time).
// A frame that fails a check is still answered, so that a test runs to its
// assertions instead of into a time-out.
//
// Last blocks: a block frame shorter than 256 bytes is recorded as LastBlock at
// once; a 256-byte one is recorded as Block and relabelled LastBlock when
// command 34 follows it. A hook sees the label the message had on arrival.
//
// Waiting: waitFor() blocks the calling thread. A test whose program needs the
// Qt event loop meanwhile uses QTRY_* on the accessors instead.
class BootSim
{
public:
    using Bytes = std::vector<std::uint8_t>;
    using Clock = std::chrono::steady_clock;

    enum class Kind { FirmwareInfo, BootMode, Block, LastBlock, Cmd34, Cmd35, Cmd36, Unknown };

    struct Message
    {
        std::size_t index = 0; // position in messages()
        Kind kind = Kind::Unknown;
        std::uint8_t command = 0; // second byte of a request, third of a frame
        int block = 0; // block frames only
        int length = 0; // data length field of a block frame
        Bytes bytes; // as received
        Clock::time_point firstByte;
        Clock::time_point lastByte;
    };

    // Something the simulator wrote: a reply, or bytes given to send()/startStream().
    struct Written
    {
        Bytes bytes;
        Clock::time_point at; // when the last byte went into the line
        long answering = -1; // index of the message it answers, -1 for none
    };

    struct Write
    {
        Bytes bytes;
        std::chrono::milliseconds gap {}; // pause before this write
    };

    // What to write in answer to one message. No writes: silence.
    struct Action
    {
        std::vector<Write> writes;
        bool hold = false; // write only after the answer to the next message
        // Hang the line up once the writes are out; as on a real unplug, what
        // the program has not read by then is lost.
        bool hangUp = false;
        std::chrono::milliseconds hangUpGap {}; // between the last write and the hang-up

        Action &then(Bytes bytes, std::chrono::milliseconds gap = {});
        Action &then(const Action &more);
    };

    using Hook = std::function<Action(const Message &)>;

    explicit BootSim(LineEnd &line);
    ~BootSim();
    BootSim(const BootSim &) = delete;
    BootSim &operator=(const BootSim &) = delete;

    // Decides the answer to every message from now on; an empty hook restores
    // the bootloader's own behaviour. Runs on the simulator's thread, so it
    // hangs up through Action::hangUp, never through unplug().
    void script(Hook hook);

    // Writes bytes at once, outside any answer.
    void send(const Bytes &bytes);
    void send(const std::string &text);
    // Writes bytes every period until stopStream(), as a chatty chip does.
    void startStream(const Bytes &bytes, std::chrono::milliseconds period);
    void stopStream();
    // Hangs the line up, as pulling the adapter does; returns once it is closed.
    void unplug();

    std::vector<Message> messages() const;
    std::vector<Kind> kinds() const;
    std::vector<std::string> errors() const;
    std::string errorsText() const; // one error a line
    Bytes image() const; // the data of the block frames since the last block 1
    std::vector<Written> written() const;
    bool hungUp() const;

    // True once done() holds; false if it still does not after timeout.
    bool waitFor(const std::function<bool()> &done, std::chrono::milliseconds timeout) const;
    bool waitForMessages(std::size_t count, std::chrono::milliseconds timeout) const;

    // The bootloader's own answer; empty for firmware information and unknown bytes.
    static Bytes standardReply(const Message &m);
    // 55 66 code, then field (block number for 33) high byte first, then status 00.
    static Bytes ack(std::uint8_t code, std::uint16_t field = 1);
    static Bytes text(const std::string &s);

    // Ready-made answers for hooks.
    static Action reply(const Message &m);
    static Action silence();
    static Action split(const Bytes &bytes, std::size_t at, std::chrono::milliseconds gap);
    // Each byte a write of its own, gap after the one before: a slow line, or
    // an adapter that hands every byte over alone.
    static Action byteByByte(const Bytes &bytes, std::chrono::milliseconds gap);
    static Action repeated(const Bytes &bytes, int times, std::chrono::milliseconds gap);
    static Action held(Action action);
    static Hook silentFrom(std::size_t index);

    // CRC-16/MODBUS; frames carry it high byte first.
    static std::uint16_t crc16(const std::uint8_t *data, std::size_t len);
    static const char *kindName(Kind kind);

private:
    struct Incoming
    {
        Bytes bytes;
        std::vector<Clock::time_point> times;
        bool empty() const { return bytes.empty(); }
        void append(const std::uint8_t *data, std::size_t len, Clock::time_point at);
        void moveFirstTo(Incoming &other);
        Message take(std::size_t count, Kind kind);
    };

    struct Outgoing
    {
        Bytes bytes;
        std::chrono::milliseconds gap {};
        long answering = -1;
        bool hangUp = false;
        Clock::time_point due {};
        std::size_t done = 0;
    };

    void run();
    int pollTimeoutMs(Clock::time_point now) const;
    bool writeIsDue(Clock::time_point now) const;
    void wake();
    void drainWake();
    void readIncoming();
    void service();
    std::vector<std::size_t> parseIncoming();
    void flushUnknown(std::vector<std::size_t> &added);
    std::size_t record(Message m);
    void changed();
    void answer(std::size_t index);
    void enqueue(std::vector<Outgoing> items);
    void writeDue(Clock::time_point now);
    void writeStream(Clock::time_point now);
    void noteWritten(Bytes bytes, long answering);
    void hangUpLine();

    void check(Message &m);
    void checkOrder(const Message &m);
    void checkBlock(const Message &m);
    void checkCommand(const Message &m);
    void checkCrc(const Message &m, const std::string &what);
    void relabelLastBlock();
    void addError(std::string text);

    LineEnd &m_line;
    int m_lineFlags = 0;
    int m_wake[2] = { -1, -1 };
    std::thread m_thread;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::uint64_t m_changes = 0;
    bool m_stop = false;
    bool m_unplugRequested = false;
    bool m_hungUp = false;

    Hook m_hook;
    Incoming m_in;
    Incoming m_unknown;
    std::vector<Message> m_messages;
    std::vector<std::string> m_errors;
    std::vector<Written> m_written;
    Bytes m_image;
    std::uint8_t m_pendingAck = 0; // acknowledgement written last and not yet answered
    Bytes m_writtenTail; // the last bytes written, which a reply may go on from
    int m_lastBlock = 0;
    int m_lastLength = 0;

    std::deque<Outgoing> m_out;
    std::vector<Outgoing> m_held;
    bool m_lineDown = false; // the line's end reads nothing more; only the thread uses it

    Bytes m_stream;
    std::chrono::milliseconds m_streamPeriod {};
    Clock::time_point m_streamNext;
};
