#include "mainwindow.h"

#include "flashstate.h"
#include "framelayout.h"
#include "statustext.h"

#include <cstdint>
#include <cstring>
#include <new>

namespace {

constexpr unsigned char kBlockCommand = 0x33;
constexpr int kDataHeaderSize = kFrameOverhead - kCrcSize;

unsigned char highByte(std::uint16_t value) { return static_cast<unsigned char>(value >> 8); }

unsigned char lowByte(std::uint16_t value) { return static_cast<unsigned char>(value & 0xFF); }

// Block and last-block frames share one layout: header, data, CRC. False when
// the image is gone.
bool buildDataFrame(unsigned char *frame, unsigned short n, std::uint16_t length,
                    std::uint32_t offset)
{
    const unsigned char header[kDataHeaderSize] = {
        kFrameStart[0], kFrameStart[1],   kBlockCommand,   highByte(n),
        lowByte(n),     highByte(length), lowByte(length),
    };
    std::memcpy(frame, header, sizeof header);
    if (!buffer.copy(offset, length, frame + kDataHeaderSize))
        return false;
    sealFrame(frame, kDataHeaderSize + length);
    return true;
}

} // namespace

// Runs on the reading thread: widget work goes through the queued helpers.
int MainWindow::preparePackage(unsigned short n)
{
    const bool last = n == fullpacketUi.load();
    if (last) {
        lastpack.reset(new (std::nothrow) unsigned char[lastpacket + kFrameOverhead]);
        if (!lastpack) {
            appendSendLog(statusText("Memory error!"));
            endRun();
            return 1;
        }
    }
    const std::uint32_t offset = (last ? fullpackets.load() : n - 1u) * kBlockSize;
    // The run ended on the other thread meanwhile, which has said why.
    if (!buildDataFrame(last ? lastpack.get() : flashpack, n,
                        last ? lastpacket.load() : std::uint16_t(kBlockSize), offset)) {
        lastpack.reset();
        return 1;
    }
    appendSendLog(statusText("Memory index: 0x%08x", offset));
    return 0;
}
