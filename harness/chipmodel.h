#pragma once

#include "ptypair.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

// Where a chip's or a driver's decisions come from: a seeded generator, or
// the bytes of a fuzzer's input. Zero is always the plain choice, so an input
// that runs out leaves a chip that answers as it should.
class Choices
{
public:
    virtual ~Choices() = default;
    // A number below bound (at least 1).
    virtual unsigned below(unsigned bound) = 0;
    // True with about this chance in a hundred; never for a choice of zero.
    bool chance(unsigned percent) { return below(100) >= 100 - percent; }
};

class SeededChoices : public Choices
{
public:
    explicit SeededChoices(std::uint64_t seed) : m_rng(seed) { }
    unsigned below(unsigned bound) override { return unsigned(m_rng() % bound); }

private:
    std::mt19937_64 m_rng;
};

class ByteChoices : public Choices
{
public:
    ByteChoices(const std::uint8_t *data, std::size_t size) : m_data(data), m_size(size) { }
    unsigned below(unsigned bound) override;

private:
    const std::uint8_t *m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
};

// A chip in boot mode as a bench meets it, on the master side of a pty: it
// answers each message of the program's with what its choices say: the right
// reply, late, cut into writes anywhere, repeated, with stale replies behind
// it in the same write or planted while the program pauses, another reply in
// its place, text that spells Uf3 to Uf6 around it, or nothing. It records
// every byte both ways with the times it read and wrote them, for an oracle
// to judge the program by.
//
// What it never does, so that the program's reading of the stream is the
// same whatever its reads and pauses: leave a write ending in the first bytes
// of a reply and then fall quiet, except for a reply cut to its code and up
// to two bytes, after which it stays silent longer than the program can be
// busy (kMuteAfterShortReply).
class ChipModel
{
public:
    using Bytes = std::vector<std::uint8_t>;
    using Clock = std::chrono::steady_clock;

    enum class Kind { FirmwareInfo, BootMode, Block, Cmd34, Cmd35, Cmd36, Unknown };

    // One message of the program's as the chip read it.
    struct Message
    {
        Kind kind = Kind::Unknown;
        Bytes bytes;
        int block = 0; // block frames: the number they carry
        Clock::time_point firstRead;
        Clock::time_point lastRead;
    };

    // One write() of the chip's.
    struct Write
    {
        Bytes bytes;
        Clock::time_point start; // before the call
        Clock::time_point end; // once it returned
    };

    struct Record
    {
        std::vector<Message> messages;
        std::vector<Write> writes;
        std::vector<std::string> plans; // what the chip chose, one line a message
    };

    // Longer than the program can go without reading (its pauses, shortened
    // as the whole-run test shortens them, and its 150 ms wait for a cut reply).
    static constexpr std::chrono::milliseconds kMuteAfterShortReply { 700 };

    ChipModel(PtyPair &line, Choices &choices);
    ~ChipModel();
    ChipModel(const ChipModel &) = delete;
    ChipModel &operator=(const ChipModel &) = delete;

    // The right reply to the program's last message, now: a reply that was
    // missing comes after all.
    void answerLastAgain();
    // Bytes of the test's own, now (after any writes still planned).
    void send(const Bytes &bytes, const std::string &why);
    // Ends the thread; the record is final after it.
    void stop();

    Record record() const;
    std::size_t messageCount() const;
    std::size_t writeCount() const;
    // The last byte that crossed the line, either way.
    Clock::time_point lastActivity() const;

    static Bytes reply(std::uint8_t code, std::uint8_t high = 0x00, std::uint8_t low = 0x01);
    static std::uint16_t crc16(const std::uint8_t *data, std::size_t size);
    static const char *kindName(Kind kind);

private:
    struct Planned
    {
        Bytes bytes;
        std::chrono::milliseconds gap {}; // after the write before
        bool muteAfter = false;
    };

    void run();
    void readAvailable();
    void parse();
    void plan(const Message &m);
    void enqueue(std::vector<Planned> writes, const std::string &why);
    void writeDue();
    Bytes rightReply(const Message &m);
    Bytes someReply();
    Bytes text();
    std::vector<Planned> cut(const std::vector<Planned> &writes);

    PtyPair &m_line;
    Choices &m_choices;
    int m_wake[2] = { -1, -1 };
    std::thread m_thread;

    mutable std::mutex m_mutex;
    bool m_stop = false;
    Record m_record;
    Bytes m_in;
    std::vector<Clock::time_point> m_inTimes;
    struct Due
    {
        Bytes bytes;
        Clock::time_point at;
        bool muteAfter = false;
    };
    std::deque<Due> m_due;
    Clock::time_point m_muteUntil {};
    Clock::time_point m_lastActivity {};
};
