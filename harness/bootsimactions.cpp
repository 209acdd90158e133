// The bootloader's own answers and the ready-made actions a hook returns.
#include "bootsiminternal.h"

#include <algorithm>
#include <utility>

using namespace std::chrono_literals;
using namespace bootsim;

BootSim::Action &BootSim::Action::then(Bytes bytes, std::chrono::milliseconds gap)
{
    if (!bytes.empty())
        writes.push_back({ std::move(bytes), gap });
    return *this;
}

BootSim::Action &BootSim::Action::then(const Action &more)
{
    writes.insert(writes.end(), more.writes.begin(), more.writes.end());
    hold = hold || more.hold;
    hangUp = hangUp || more.hangUp;
    return *this;
}

BootSim::Bytes BootSim::standardReply(const Message &m)
{
    switch (m.kind) {
    case Kind::BootMode:
        return ack(kReady);
    case Kind::Block:
    case Kind::LastBlock:
        return ack(kBlock, std::uint16_t(m.block));
    case Kind::Cmd34:
    case Kind::Cmd35:
    case Kind::Cmd36:
        return ack(m.command);
    default:
        return {};
    }
}

BootSim::Bytes BootSim::ack(std::uint8_t code, std::uint16_t field)
{
    return { kSync0,      kSync1, code, std::uint8_t(field >> 8), std::uint8_t(field & 0xFF),
             kStatusReady };
}

BootSim::Bytes BootSim::text(const std::string &s) { return Bytes(s.begin(), s.end()); }

BootSim::Action BootSim::reply(const Message &m) { return Action().then(standardReply(m)); }

BootSim::Action BootSim::silence() { return {}; }

BootSim::Action BootSim::split(const Bytes &bytes, std::size_t at, std::chrono::milliseconds gap)
{
    const auto middle = bytes.begin() + long(std::min(at, bytes.size()));
    return Action().then(Bytes(bytes.begin(), middle)).then(Bytes(middle, bytes.end()), gap);
}

BootSim::Action BootSim::byteByByte(const Bytes &bytes, std::chrono::milliseconds gap)
{
    Action action;
    for (std::size_t i = 0; i < bytes.size(); ++i)
        action.then(Bytes { bytes[i] }, i ? gap : 0ms);
    return action;
}

BootSim::Action BootSim::repeated(const Bytes &bytes, int times, std::chrono::milliseconds gap)
{
    Action action;
    for (int i = 0; i < times; ++i)
        action.then(bytes, i ? gap : 0ms);
    return action;
}

BootSim::Action BootSim::held(Action action)
{
    action.hold = true;
    return action;
}

BootSim::Hook BootSim::silentFrom(std::size_t index)
{
    return [index](const Message &m) { return m.index < index ? reply(m) : silence(); };
}
