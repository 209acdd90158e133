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
#include <utility>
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
// - order: a message answers the first reply the simulator wrote after it
//   received the message before it, by the reply rule below, of those it is
//   allowed after: a block after 32 or 33, command 34 after 33, command 35
//   after 34 or 36, command 36 after 32, and a 33 only if a block was the
//   message before. Replies after that one take no step, and none is answered
//   twice. A reply written up to 100 ms before a message arrived may have
//   reached the program after it wrote that message, so the message after may
//   answer it instead. The firmware-information request may come at any time
//   and changes nothing; after the boot-mode request the next message answers
//   the first reply after it;
// - bytes that form no message are recorded as one Unknown message per run of
//   such bytes (a run ends at the next message or after a short quiet time).
// A frame that fails a check is still answered, so that a test runs to its
// assertions instead of into a time-out.
//
// The reply rule, what the program takes for a reply in the simulator's writes:
// 55 66 32, two bytes and a status 00 is a ready. 55 66 and a code 33 to 36
// is a reply when one of the three bytes after the code is no text (text being
// 20..7E, tab, CR and LF) and the chip's own text when all three are. When the
// line goes quiet for the program's wait (150 ms) with fewer than three bytes
// after the code, all text, the code is a reply unless those bytes are only CR
// and LF: a printed line that ends in a code. A reply's first three bytes, or
// all six of a ready, are its own; a reply may start in the rest.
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
        std::size_t offset = 0; // of its first byte in all that the program wrote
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

    // A reply by the reply rule: where its first byte lies in the stream, and
    // its code's byte.
    struct Reply
    {
        std::size_t at = 0;
        std::uint8_t code = 0;
    };
    // The replies in what writes carry, the line quiet before each write whose
    // gap is the program's wait or longer, and after the last one.
    static std::vector<Reply> replies(const std::vector<Write> &writes);

    // CRC-16/MODBUS; frames carry it high byte first.
    static std::uint16_t crc16(const std::uint8_t *data, std::size_t len);
    static const char *kindName(Kind kind);

private:
    // The reply rule applied as the simulator writes: each reply is found once
    // the bytes after it, or a quiet line, decide it.
    class Hearing
    {
    public:
        struct Heard
        {
            Reply reply;
            std::size_t end = 0; // after the last byte that decided it
        };
        void write(const Bytes &bytes);
        // The line has been quiet for the program's wait: what is held decides.
        void quiet();
        // The replies found since the last call, in order.
        std::vector<Heard> take() { return std::exchange(m_found, {}); }

    private:
        void scan(bool quiet);

        Bytes m_undecided; // from the first byte that may still begin a reply
        std::size_t m_undecidedAt = 0; // its offset in the stream
        std::vector<Heard> m_found;
    };

    // One of the simulator's writes, for the order check.
    struct Sent
    {
        std::size_t end = 0; // offset after its last byte in the written stream
        Clock::time_point at; // when it was out
        std::size_t heardBefore = 0; // bytes the program had written before it
    };

    // Offsets in the written stream.
    struct Mark
    {
        std::size_t from = 0;
        std::size_t to = 0;
    };

    struct Incoming
    {
        Bytes bytes;
        std::vector<Clock::time_point> times;
        std::size_t offset = 0; // of bytes.front() in all that the program wrote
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
        std::size_t heardBefore = 0; // as the first of its bytes went out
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
    std::size_t heardSoFar() const;
    void noteWritten(Bytes bytes, long answering, std::size_t heardBefore);
    void hearQuietLine(Clock::time_point now);
    void forgetSent(Clock::time_point now);
    void hangUpLine();

    void check(Message &m);
    Mark markOf(const Message &m);
    void startOrder(const Message &m);
    std::uint8_t checkOrder(const Message &m);
    void forgetHeard();
    void checkBlock(const Message &m, std::uint8_t answered);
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
    // The order check. Where the program noted the received stream when it
    // wrote the message before, an offset in the written stream, lies
    // somewhere in m_mark: the simulator cannot see that moment.
    Hearing m_hearing;
    std::deque<Hearing::Heard> m_heard; // replies that a message may still answer
    std::deque<Sent> m_sent; // writes that a message may still arrive close to
    std::size_t m_writtenSize = 0;
    Clock::time_point m_lastWrite {};
    bool m_lineHeld = false; // something written since the line was last quiet
    Mark m_mark;
    Kind m_before = Kind::Unknown; // the message before, if any
    std::size_t m_read = 0; // bytes read from the program
    int m_lastBlock = 0;
    int m_lastLength = 0;

    std::deque<Outgoing> m_out;
    std::vector<Outgoing> m_held;
    bool m_lineDown = false; // the line's end reads nothing more; only the thread uses it

    Bytes m_stream;
    std::chrono::milliseconds m_streamPeriod {};
    Clock::time_point m_streamNext;
};
