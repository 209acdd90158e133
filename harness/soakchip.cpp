#include "soakchip.h"

#include <algorithm>

using Bytes = BootSim::Bytes;
using Kind = BootSim::Kind;
using Message = BootSim::Message;

namespace {

bool isBlock(const Message &m) { return m.kind == Kind::Block || m.kind == Kind::LastBlock; }

// The chip's acknowledgement of m, as the bootloader writes it, among the
// bytes it wrote in answer to m, joined in the order written: a reply cut
// across writes counts, and text around it does not hide it. Text that
// holds "Uf6" carries 55 66 36 too, but never the field and status after it.
bool acknowledged(const Message &m, const std::vector<BootSim::Written> &written)
{
    const Bytes ack = BootSim::standardReply(m);
    Bytes said;
    for (const BootSim::Written &w : written) {
        if (w.answering == long(m.index))
            said.insert(said.end(), w.bytes.begin(), w.bytes.end());
    }
    return !ack.empty()
        && std::search(said.begin(), said.end(), ack.begin(), ack.end()) != said.end();
}

} // namespace

bool chipTookImage(const BootSim &sim, const Bytes &image)
{
    if (sim.image() != image)
        return false;
    const std::vector<Message> messages = sim.messages();
    const std::vector<BootSim::Written> written = sim.written();
    // The image is the one begun by the last block 1.
    const auto first = std::find_if(messages.rbegin(), messages.rend(),
                                    [](const Message &m) { return isBlock(m) && m.block == 1; });
    if (first == messages.rend())
        return false;
    bool ended = false;
    for (auto m = first.base() - 1; m != messages.end(); ++m) {
        if (isBlock(*m)) {
            if (!acknowledged(*m, written))
                return false;
            ended = false;
        } else if (m->kind == Kind::Cmd34) {
            ended = ended || acknowledged(*m, written);
        }
    }
    return ended;
}

bool chipAcknowledgedReset(const BootSim &sim)
{
    const std::vector<Message> messages = sim.messages();
    const std::vector<BootSim::Written> written = sim.written();
    return std::any_of(messages.begin(), messages.end(), [&](const Message &m) {
        return m.kind == Kind::Cmd36 && acknowledged(m, written);
    });
}
