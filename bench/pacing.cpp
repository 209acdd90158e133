#include "pacing.h"

#include <numeric>

namespace pacing {

using Kind = BootSim::Kind;

namespace {

BootSim::Message message(Kind kind, int block = 0)
{
    BootSim::Message m;
    m.kind = kind;
    m.block = block;
    return m;
}

} // namespace

std::vector<BootSim::Message> flashMessages(int blocks)
{
    std::vector<BootSim::Message> out { message(Kind::BootMode) };
    for (int n = 1; n <= blocks; ++n)
        out.push_back(message(n == blocks ? Kind::LastBlock : Kind::Block, n));
    out.push_back(message(Kind::Cmd34));
    out.push_back(message(Kind::Cmd35));
    return out;
}

std::vector<Kind> kindsOf(const std::vector<BootSim::Message> &messages)
{
    std::vector<Kind> out;
    for (const BootSim::Message &m : messages)
        out.push_back(m.kind);
    return out;
}

microseconds pauseAfter(const BootSim::Message &m, int blocks)
{
    switch (m.kind) {
    case Kind::BootMode:
        return kAfterBootModeRequest;
    case Kind::Block:
    case Kind::LastBlock:
        if (m.block == 1)
            return kAfterFirstFrame;
        return m.block == blocks ? kAfterLastBlock : kAfterBlock;
    case Kind::Cmd34:
    case Kind::Cmd35:
        return kAfterCommand;
    default:
        return microseconds {};
    }
}

std::vector<microseconds> flashPauses(int blocks)
{
    std::vector<microseconds> out;
    for (const BootSim::Message &m : flashMessages(blocks)) {
        out.push_back(pauseAfter(m, blocks));
        if (m.kind == Kind::BootMode)
            out.push_back(kAfterReady);
    }
    return out;
}

microseconds prescribedPauses(int blocks)
{
    const std::vector<microseconds> pauses = flashPauses(blocks);
    return std::accumulate(pauses.begin(), pauses.end(), microseconds {});
}

} // namespace pacing
