// Peak resident memory with the largest image loaded and its first blocks sent.
#include "figures.h"

#include "figuresinternal.h"
#include "flashstate.h"
#include "processcounts.h"
#include "rig.h"

#include <QTest>

using namespace figures;

namespace {

constexpr std::int64_t kMaxImageBytes = std::int64_t(kMaxBlocks) * kBlockSize;
constexpr int kBlocksBeforeStop = 3;
constexpr int kMemoryTimeoutMs = 10000;

int blocksReceived(const BootSim &sim)
{
    int count = 0;
    for (const Message &m : sim.messages())
        count += m.kind == Kind::Block || m.kind == Kind::LastBlock;
    return count;
}

} // namespace

std::vector<Row> peakMemory()
{
    const std::string name = "largest image (" + std::to_string(kMaxImageBytes) + " bytes)";
    Rig rig;
    const QString path = rig.writeImageOfSize(kMaxImageBytes);
    const long baselineHwm = statusKb("VmHWM");
    const long baselineRss = statusKb("VmRSS");
    rig.chooseImage(path);
    rig.click("pushButtonSend");
    if (!QTest::qWaitFor([&] { return blocksReceived(rig.sim()) >= kBlocksBeforeStop; },
                         kMemoryTimeoutMs))
        return { failed(name, "its first blocks were not sent") };
    const long peakHwm = statusKb("VmHWM");
    const double growthBytes = double(peakHwm - baselineHwm) * 1024;
    return {
        info("baseline before loading: VmHWM (VmRSS)",
             std::to_string(baselineHwm) + " kB (" + std::to_string(baselineRss) + " kB)"),
        info(name + ", " + std::to_string(kBlocksBeforeStop) + " blocks sent: VmHWM",
             std::to_string(peakHwm) + " kB"),
        info(name + ": growth / image size", fixed(growthBytes / double(kMaxImageBytes), 3, "x")),
    };
}
