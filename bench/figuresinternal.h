#pragma once

#include "bootsim.h"
#include "pacing.h"
#include "probes.h"

#include <chrono>
#include <string>
#include <vector>

// What only the figures' own files share: durations as numbers for the
// table, the check that a flash went as it should, and the goal for a GUI stall.
namespace figures {

using Kind = BootSim::Kind;
using Message = BootSim::Message;

constexpr double kStallGoalMs = 100;

inline double seconds(std::chrono::duration<double> d) { return d.count(); }

inline double microseconds(BenchClock::time_point from, BenchClock::time_point to)
{
    return std::chrono::duration<double, std::micro>(to - from).count();
}

inline double milliseconds(std::chrono::duration<double, std::milli> d) { return d.count(); }

inline std::vector<Message> programMessages(const BootSim &sim)
{
    std::vector<Message> out;
    for (const Message &m : sim.messages()) {
        if (m.kind != Kind::FirmwareInfo)
            out.push_back(m);
    }
    return out;
}

// Empty when the simulator saw exactly a clean flash of that many blocks.
inline std::string flashProblem(const BootSim &sim, int blocks)
{
    if (!sim.errors().empty())
        return "simulator: " + sim.errors().front();
    if (pacing::kindsOf(programMessages(sim)) != pacing::kindsOf(pacing::flashMessages(blocks)))
        return "the messages are not those of a flash";
    return {};
}

inline std::string sampled(const std::string &what, std::size_t count)
{
    return what + " (" + std::to_string(count) + " samples)";
}

} // namespace figures
