#pragma once

#include "bootsim.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// What only the simulator's own files share: the bytes that mark the
// protocol's messages and replies, the program's wait for the rest of a reply,
// and the names its errors give a message.
namespace bootsim {

using Bytes = BootSim::Bytes;
using Kind = BootSim::Kind;

constexpr std::uint8_t kRequest = 0x10;
constexpr std::uint8_t kFirmwareInfo = 0x05;
constexpr std::uint8_t kBootMode = 0x66;
constexpr std::uint8_t kSync0 = 0x55;
constexpr std::uint8_t kSync1 = 0x66;
constexpr std::uint8_t kReady = 0x32;
constexpr std::uint8_t kBlock = 0x33;
constexpr std::uint8_t kEndImage = 0x34;
constexpr std::uint8_t kLeaveBoot = 0x35;
constexpr std::uint8_t kFactoryReset = 0x36;
constexpr std::uint8_t kStatusReady = 0x00;

// How long the program waits for the rest of what may begin a reply.
constexpr std::chrono::milliseconds kReplyWait { 150 };

inline bool isBlock(Kind kind) { return kind == Kind::Block || kind == Kind::LastBlock; }

std::string codeList(const std::vector<std::uint8_t> &codes);
std::string describe(const BootSim::Message &m);

} // namespace bootsim
