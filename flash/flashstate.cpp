#include "flashstate.h"

FirmwareImage buffer;
std::atomic<std::uint64_t> fileLen { 0 };
std::atomic<std::uint32_t> fullpacketUi { 0 };
std::atomic<std::uint32_t> fullpackets { 0 };
std::atomic<std::uint16_t> lastpacket { 0 };
std::atomic<std::uint32_t> currentpacket { 1 };

unsigned char compack[kCommandFrameSize] = {};
unsigned char flashpack[kBlockFrameSize] = {};
std::unique_ptr<unsigned char[]> lastpack;
unsigned char crchigh = 0;
unsigned char crclow = 0;

std::atomic<bool> reset { false };
std::atomic<bool> running { false };
std::atomic<std::uint32_t> acknowledgedBlocks { 0 };
std::atomic<bool> imageEndSent { false };
std::atomic<bool> imageEndAcknowledged { false };
std::atomic<bool> resetSent { false };
std::atomic<bool> resetAcknowledged { false };
QString fileName;

thread_local char outputbuffer[256] = {};
