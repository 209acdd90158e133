#pragma once

#include "bootsim.h"

#include <QString>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

// One cycle of the soak: the condition it meets, what the chip answers, and
// how the run must end.

enum class Condition {
    Clean,
    EdgeSizes,
    CutReplies,
    TextAround,
    ReplyCodesInText,
    StaleAck,
    EndsEarly,
    SilentThenLost,
    WriteFails,
    Chatter,
};

inline constexpr std::array kConditions = {
    Condition::Clean,      Condition::EdgeSizes,        Condition::CutReplies,
    Condition::TextAround, Condition::ReplyCodesInText, Condition::StaleAck,
    Condition::EndsEarly,  Condition::SilentThenLost,   Condition::WriteFails,
    Condition::Chatter,
};

const char *conditionName(Condition condition);

struct Cycle
{
    Condition condition = Condition::Clean;
    bool factoryReset = false;
    BootSim::Bytes image; // of a flash
    int blocks = 0;
    // Where the fault strikes: block at of a flash, blocks + 1 its command 34;
    // for a factory reset its command (1). 0: the boot-mode request.
    int at = 0;
    std::chrono::milliseconds silence {};
    bool closeFirst = false;
    bool clearFirst = false; // Clear, as a technician does now and then
    std::uint32_t hookSeed = 0;
};

// Draws the cycles of one soak; the same seed draws the same cycles.
class CycleDraw
{
public:
    explicit CycleDraw(std::uint64_t seed) : m_rng(seed) { }
    // loaded: the image the window holds, which a flash may take again.
    Cycle next(const BootSim::Bytes &loaded);

private:
    Condition nextCondition();
    BootSim::Bytes newImage(Condition condition);

    std::mt19937_64 m_rng;
    std::vector<Condition> m_deck;
    int m_earlyEnds = 0;
};

// The chip's answer to m in cycle c; silenced is set once it goes silent.
BootSim::Action answer(const Cycle &c, const BootSim::Message &m, std::mt19937 &rng,
                       std::atomic<bool> &silenced);

// What the Action line says when the run ends; empty for a completed one.
QString expectedEnd(const Cycle &c);

// The size of the write that a cycle whose write fails has refused.
std::size_t refusedSize(const Cycle &c);
