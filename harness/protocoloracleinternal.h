#pragma once

#include "protocoloracle.h"

#include <cstdint>
#include <set>
#include <string>
#include <tuple>
#include <vector>

// What only the oracle's own files share: the judge of one session, the
// replies and messages it sets in order, the state of a run its search
// carries, and the helpers its messages are written with.
namespace oracle::detail {

using Kind = ChipModel::Kind;
using Message = ChipModel::Message;
using Write = ChipModel::Write;

constexpr std::uint8_t kReady = 0x32;
constexpr std::uint8_t kBlockWritten = 0x33;
constexpr std::uint8_t kImageEnded = 0x34;
constexpr std::uint8_t kLeft = 0x35;
constexpr std::uint8_t kResetDone = 0x36;

enum class Outcome { None, Completed, LeftEarly };

double msSince(Clock::time_point start, Clock::time_point t);
std::string format(const char *pattern, double value);
std::string hex(const Bytes &bytes, std::size_t from, std::size_t count);

struct Reply
{
    std::size_t at = 0; // in the chip's stream
    std::uint8_t code = 0;
    bool certain = true; // false: only some readings of the pauses hold it
    std::size_t firstWrite = 0;
    std::size_t lastWrite = 0; // of its last byte
    // The program cannot act on it before the byte that makes it a reply.
    Clock::time_point decidedStart;
    Clock::time_point firstStart;
    Clock::time_point lastEnd;
};

// Program messages the oracle orders against replies; unknown bytes are
// reported apart.
struct Sent
{
    Kind kind;
    int block;
    std::size_t index; // in the chip's record
    const Message *m;
    bool gui() const { return kind == Kind::FirmwareInfo || kind == Kind::BootMode; }
};

struct State
{
    int run = -1; // the run under way, -1 for none
    int lastBlock = 0; // written last in the run
    Kind last = Kind::Unknown; // the program's last message
    // Since the last ready of a flash: every block acknowledged after it was
    // written, and then 34 after command 34. For a factory reset, 36 after
    // command 36, whatever came since.
    bool blocksAcknowledged = false;
    bool imageEnded = false;
    bool resetDone = false;
    long causeWrite = -1; // the write that held the start of what the last message answers
    auto key() const
    {
        return std::make_tuple(run, lastBlock, int(last), blocksAcknowledged, imageEnded, resetDone,
                               causeWrite);
    }
};

class Judge
{
public:
    explicit Judge(const Session &s) : m_s(s) { }
    Verdict run();

private:
    void lex();
    void checkFrames();
    void observeRuns();
    bool explain(std::size_t j, std::size_t m, const State &st);
    void fail(std::size_t j, std::size_t m, std::string why);
    bool certainlyAfter(const Reply &r, const Message &m) const
    {
        return r.firstStart > m.lastRead;
    }
    bool certainlyBefore(const Reply &r, const Message &m) const
    {
        return r.lastEnd + kCrossing < m.firstRead;
    }
    bool fresh(const Reply &r) const { return r.lastEnd + kAnswerWithin > m_observedTo; }
    bool isAnswer(const Sent &sent, Kind kind, int block, std::string &why) const;
    std::string describe(const Reply &r) const;
    std::string describe(const Sent &s) const;
    std::string timeline() const;

    const Session &m_s;
    Verdict m_v;
    Bytes m_stream;
    std::vector<std::size_t> m_writeOf; // stream byte -> write
    std::vector<Reply> m_replies;
    std::vector<Sent> m_sent;
    std::vector<Outcome> m_outcomes; // per run, from its Send log
    std::vector<int> m_bootRun; // per sent message: the run its boot-mode request starts
    Clock::time_point m_observedTo;
    std::set<std::tuple<std::size_t, std::size_t, int, int, int, bool, bool, bool, long>> m_dead;
    std::size_t m_furthestM = 0;
    std::size_t m_furthestJ = 0;
    std::string m_furthestWhy;
};

} // namespace oracle::detail
