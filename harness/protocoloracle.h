#pragma once

#include "chipmodel.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

// Judges a session of whole runs by the bootloader protocol alone, from what
// crossed the line as the chip saw it, what the test did and what the Send
// log says, without the program's code:
//
// - A run is requested by Flash or Factory Reset with the boot-mode request.
//   Then the program writes only answers: to a ready, block 1 (a factory
//   reset: command 36); to a block's acknowledgement, the next block, or
//   command 34 after the last; to 34 and to 36, command 35; a 35 ends the run
//   and is answered by nothing. Outside a run only 34 and 36 are answered.
// - A reply answers only if it reached the computer after the program's
//   message before it was written, and each reply answers once. The program
//   takes the replies in the order of the stream, so one that came after its
//   last message and asks for a step must get it.
// - "Flashing completed." only when, since the run's last ready, the chip
//   acknowledged every block after it was written, then 34 after command 34,
//   and then ended the run with 35 (a factory reset: 36 after command 36, then
//   35); a run that any other 35 ends is left early.
// - Nothing is written once a close has begun.
//
// The line is a pty, and a write of the chip's and one of the program's can
// cross in flight, so time decides an order only when it is certain: a reply
// came after a message when the chip wrote it after it had read the message;
// before it when the chip's write ended kCrossing before it read the message,
// or when the reply went out in the same write as the one the message answers,
// or in an earlier one. Otherwise either order is allowed, and the oracle
// accepts the session when any choice of the uncertain orders explains it.
// Likewise where a reply is cut by a pause the program may or may not have
// taken for quiet, the reply may or may not be there.
//
// The times assume the program's pauses shortened tenfold, as the whole-run
// test does: the ready's second is 100 ms.
namespace oracle {

using Clock = ChipModel::Clock;
using Bytes = ChipModel::Bytes;

// A pause between two writes of the chip's shorter than this never reads as
// quiet to the program (it waits 150 ms); one longer than kQuiet always does.
inline constexpr std::chrono::milliseconds kJoined { 50 };
inline constexpr std::chrono::milliseconds kQuiet { 500 };
// Far beyond the time bytes take across a pty, even on a loaded machine.
inline constexpr std::chrono::milliseconds kCrossing { 30 };
// The longest the program may take to answer a reply: its pauses after a
// ready, once shortened, and its wait for a cut reply, with room to spare.
inline constexpr std::chrono::milliseconds kAnswerWithin { 600 };
// A message the chip reads this long after a close began was written after it.
inline constexpr std::chrono::milliseconds kInFlight { 30 };

struct Run
{
    bool factoryReset = false;
    Clock::time_point clicked; // before the click
    std::vector<std::string> sendLines; // the Send log's lines from the click on
};

struct Session
{
    ChipModel::Record chip;
    Bytes image; // what a flash must write
    std::vector<Run> runs;
    std::optional<Clock::time_point> closeBegan;
    Clock::time_point start;
    Clock::time_point end; // the last moment observed
};

struct Verdict
{
    std::vector<std::string> violations;
    std::string timeline; // both directions, for a reader of a failure
    bool ok() const { return violations.empty(); }
};

Verdict judge(const Session &session);

} // namespace oracle
