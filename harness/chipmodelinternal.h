#pragma once

#include "chipmodel.h"

#include <cstdint>

// What only the chip model's own files share: the bytes that mark the
// program's messages and the chip's replies.
namespace chipmodel {

using Bytes = ChipModel::Bytes;
using Kind = ChipModel::Kind;

constexpr std::uint8_t kRequest = 0x10;
constexpr std::uint8_t kFirmwareInfo = 0x05;
constexpr std::uint8_t kBootMode = 0x66;
constexpr std::uint8_t kStart0 = 0x55;
constexpr std::uint8_t kStart1 = 0x66;
constexpr std::uint8_t kReady = 0x32;
constexpr std::uint8_t kBlock = 0x33;
constexpr std::uint8_t kLeave = 0x35;

} // namespace chipmodel
