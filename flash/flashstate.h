#pragma once

#include "firmwareimage.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>

// The flash job: the loaded image, the frames being built and the run under
// way. Values read on both threads are atomic, or guard themselves.

inline constexpr int kBlockSize = 256;
inline constexpr int kCommandFrameSize = 8;
inline constexpr int kFrameOverhead = 9; // header 7, CRC 2
inline constexpr int kBlockFrameSize = kBlockSize + kFrameOverhead;
inline constexpr std::uint32_t kMaxBlocks = 65535; // block numbers travel in 16 bits

extern FirmwareImage buffer;
extern std::atomic<std::uint64_t> fileLen;
extern std::atomic<std::uint32_t> fullpacketUi;
extern std::atomic<std::uint32_t> fullpackets;
extern std::atomic<std::uint16_t> lastpacket;
extern std::atomic<std::uint32_t> currentpacket;

extern unsigned char compack[kCommandFrameSize];
extern unsigned char flashpack[kBlockFrameSize];
extern std::unique_ptr<unsigned char[]> lastpack;
extern unsigned char crchigh;
extern unsigned char crclow;

extern std::atomic<bool> reset;
// From the boot-mode request until the run ends, by its last reply or a fault.
extern std::atomic<bool> running;
// What the run under way has done: the blocks the chip has acknowledged,
// whether the command that ends the image, or the factory-reset command, has
// gone out, and whether the chip has acknowledged it since.
extern std::atomic<std::uint32_t> acknowledgedBlocks;
extern std::atomic<bool> imageEndSent;
extern std::atomic<bool> imageEndAcknowledged;
extern std::atomic<bool> resetSent;
extern std::atomic<bool> resetAcknowledged;
extern QString fileName;

// Both threads format status messages, so each has its own scratch text.
extern thread_local char outputbuffer[256];
