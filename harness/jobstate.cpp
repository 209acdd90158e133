/*
 * Resets the flash job's shared globals between tests and copies out the image they hold.
 */
#include "jobstate.h"

#include "flashstate.h"

#include <cstring>

void resetFlashJobState()
{
    buffer.release();
    lastpack.reset();
    fileLen = 0;
    fullpacketUi = 0;
    fullpackets = 0;
    lastpacket = 0;
    // Blocks are counted from 1, unlike the other counters here.
    currentpacket = 1;
    reset = false;
    running = false;
    acknowledgedBlocks = 0;
    imageEndSent = false;
    imageEndAcknowledged = false;
    resetSent = false;
    resetAcknowledged = false;
    fileName.clear();
    std::memset(compack, 0, sizeof compack);
    std::memset(flashpack, 0, sizeof flashpack);
    crchigh = 0;
    crclow = 0;
}

QByteArray imageHeld(qsizetype size)
{
    QByteArray bytes(size, '\0');
    // A failed copy yields an empty array, not the zeros just allocated.
    if (!buffer.copy(0, std::size_t(size), reinterpret_cast<unsigned char *>(bytes.data())))
        return {};
    return bytes;
}
