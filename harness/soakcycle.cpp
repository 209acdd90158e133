/*
 * Draws the cycles of a soak, plays the chip's part in each and says how each run must end.
 * CycleDraw::next() settles the condition, the image and the point where a fault strikes before
 * the run starts. During the run answer() is called for each message and either gives the fault,
 * when the message is the one the cycle names, or the standard reply, cut or wrapped in text as
 * the condition asks. A refused write is not an answer of the chip, so refusedSize() describes it
 * instead. expectedEnd() must agree with the fault that was drawn, since the run is judged by it.
 */
#include "soakcycle.h"

#include "flashstate.h"
#include "lostline.h"
#include "windowrig.h"

#include <algorithm>

using namespace std::chrono_literals;
using Bytes = BootSim::Bytes;
using Kind = BootSim::Kind;
using Message = BootSim::Message;

namespace {

constexpr int kMaxImageBlocks = 40;
constexpr std::size_t kEdgeSizes[] = { 1, 255, 256, 257 };
constexpr int kChatterLines = 200;
// The forms an early end takes in turn, so that a short soak meets each.
constexpr int kEarlyEndForms = 4;

// Soak::check() compares this whole text with the Action line and the Send log, so it has to match
// the window's wording to the letter.
const QString kWriteFailed("Write failed, run stopped (code 17: write failed error)");

// The conditions whose fault comes with one message's answer.
bool strikesOnce(Condition condition)
{
    return condition == Condition::EndsEarly || condition == Condition::SilentThenLost
        || condition == Condition::StaleAck || condition == Condition::Chatter;
}

bool strikes(const Cycle &c, const Message &m)
{
    // Conditions without a strike keep at = 0, which would otherwise match the boot-mode request
    // and keep its reply from being cut or wrapped in text.
    if (!strikesOnce(c.condition))
        return false;
    if (c.at == 0)
        return m.kind == Kind::BootMode;
    if (c.factoryReset)
        return m.kind == Kind::Cmd36;
    // With 3 blocks, at = 3 strikes at the last block and at = 4 at command 34.
    if (c.at == c.blocks + 1)
        return m.kind == Kind::Cmd34;
    return (m.kind == Kind::Block || m.kind == Kind::LastBlock) && m.block == c.at;
}

Bytes joined(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// A line the chip prints, now and then none. With codes, some hold 55 66 and
// a reply code followed by three bytes of text.
Bytes chipText(std::mt19937 &rng, bool codes)
{
    switch (rng() % 4) {
    case 0:
        return {};
    case 1:
        if (codes)
            return BootSim::text("pin Uf" + std::to_string(3 + rng() % 4) + " low\r\n");
        // Without codes this case prints the ordinary line too, so three draws in four give text
        // and one gives none.
        [[fallthrough]];
    default:
        return BootSim::text("T" + std::to_string(rng() % 1000) + " head 214.5 C, fan 2300\r\n");
    }
}

Bytes chatterBurst()
{
    std::string burst;
    for (int n = 0; n < kChatterLines; ++n)
        burst += "T+" + std::to_string(n) + " head 214.5 C, bed 60.1 C, fan 2300 rpm, OK\r\n";
    return BootSim::text(burst);
}

BootSim::Action faultAnswer(const Cycle &c, const Message &m, std::atomic<bool> &silenced)
{
    const Bytes reply = BootSim::standardReply(m);
    switch (c.condition) {
    case Condition::EndsEarly:
        return BootSim::Action().then(BootSim::ack(0x35));
    case Condition::SilentThenLost:
        // Soak::waitForEnd() polls this flag and counts the silence from it before it unplugs the
        // line.
        silenced = true;
        return BootSim::silence();
    case Condition::StaleAck:
        // StaleAck has at = 0, so this acknowledgement of block 7 comes before any block was sent;
        // the true reply follows 2 ms later.
        return BootSim::Action().then(BootSim::ack(0x33, 7)).then(reply, 2ms);
    case Condition::Chatter:
        return BootSim::Action().then(chatterBurst()).then(reply);
    default:
        return BootSim::reply(m);
    }
}

} // namespace

const char *conditionName(Condition condition)
{
    switch (condition) {
    case Condition::Clean:
        return "clean";
    case Condition::EdgeSizes:
        return "images of 1, 255, 256, 257 bytes, up to 40 blocks";
    case Condition::CutReplies:
        return "replies cut across reads";
    case Condition::TextAround:
        return "text before and after replies, in the same write";
    case Condition::ReplyCodesInText:
        return "the same, the text holding U f 3 to U f 6";
    case Condition::StaleAck:
        return "a stale acknowledgement before the ready";
    case Condition::EndsEarly:
        return "the chip ends the run early";
    case Condition::SilentThenLost:
        return "the chip goes silent, then the line is lost";
    case Condition::WriteFails:
        return "a write fails";
    case Condition::Chatter:
        return "a burst of chatter";
    }
    return "";
}

// Every condition once in each round of as many cycles, in an order drawn anew.
Condition CycleDraw::nextCondition()
{
    if (m_deck.empty()) {
        m_deck.assign(kConditions.begin(), kConditions.end());
        std::shuffle(m_deck.begin(), m_deck.end(), m_rng);
    }
    const Condition next = m_deck.back();
    m_deck.pop_back();
    return next;
}

Bytes CycleDraw::newImage(Condition condition)
{
    // The size is at least 1, so a flash has at least one block, which the modulo by last in
    // next() relies on.
    const std::size_t size = condition == Condition::EdgeSizes && m_rng() % 5 != 0
        ? kEdgeSizes[m_rng() % std::size(kEdgeSizes)]
        : 1 + m_rng() % (std::size_t(kMaxImageBlocks) * kBlockSize);
    Bytes image = WindowRig::patternImage(size);
    // The salt varies the content between images of one size, so that one left from an earlier run
    // is unlikely to pass for the new one.
    const auto salt = std::uint8_t(m_rng());
    for (std::uint8_t &b : image)
        b ^= salt;
    return image;
}

// Every draw comes from m_rng in a fixed order: adding, dropping or moving one changes the cycles
// that a given seed yields.
Cycle CycleDraw::next(const Bytes &loaded)
{
    Cycle c;
    c.condition = nextCondition();
    // An early end takes its forms in turn: a factory reset (after its
    // command first, then before it), a flash at its last block, at its
    // command 34, at any block.
    const int early = c.condition == Condition::EndsEarly ? m_earlyEnds++ : -1;
    const int form = early >= 0 ? early % kEarlyEndForms : -1;
    // Other conditions reset in one cycle of four, except EdgeSizes, which needs an image to
    // flash.
    c.factoryReset
        = form >= 0 ? form == 0 : c.condition != Condition::EdgeSizes && m_rng() % 4 == 0;
    if (!c.factoryReset) {
        const bool another
            = loaded.empty() || c.condition == Condition::EdgeSizes || m_rng() % 3 == 0;
        c.image = another ? newImage(c.condition) : loaded;
        // Rounded up: one byte more than a full block makes two blocks.
        c.blocks = int((c.image.size() + kBlockSize - 1) / kBlockSize);
    }
    const int last = c.factoryReset ? 1 : c.blocks;
    switch (c.condition) {
    // Early end 0 is a reset struck at its command (at = 1), 1 to 3 are the flashes, and 4 is a
    // reset again, now struck at the boot-mode request (at = 0).
    case Condition::EndsEarly:
        if (c.factoryReset)
            c.at = (early / kEarlyEndForms + 1) % 2;
        else
            c.at = form == 1 ? last : form == 2 ? last + 1 : 1 + int(m_rng() % unsigned(last));
        break;
    case Condition::SilentThenLost:
        c.at = int(m_rng() % unsigned(last + 1));
        break;
    case Condition::WriteFails:
        c.at = m_rng() % 2 ? 1 : last;
        break;
    default:
        c.at = 0;
    }
    c.silence = std::chrono::milliseconds(50 + m_rng() % 400);
    c.closeFirst = m_rng() % 5 == 0;
    c.clearFirst = m_rng() % 25 == 0;
    // The answers draw from a generator of their own, so the number of messages in a run cannot
    // shift the cycles drawn after it.
    c.hookSeed = std::uint32_t(m_rng());
    return c;
}

BootSim::Action answer(const Cycle &c, const Message &m, std::mt19937 &rng,
                       std::atomic<bool> &silenced)
{
    if (strikes(c, m))
        return faultAnswer(c, m, silenced);
    const Bytes reply = BootSim::standardReply(m);
    if (reply.empty())
        return BootSim::reply(m);
    switch (c.condition) {
    case Condition::CutReplies:
        // The cut falls between 1 and size - 1, so neither part is empty: a reply of 4 bytes is
        // cut after 1, 2 or 3.
        return BootSim::split(reply, 1 + rng() % (reply.size() - 1),
                              std::chrono::milliseconds(rng() % 8));
    case Condition::TextAround:
    case Condition::ReplyCodesInText: {
        const bool codes = c.condition == Condition::ReplyCodesInText;
        const Bytes before = chipText(rng, codes);
        return BootSim::Action().then(joined({ before, reply, chipText(rng, codes) }));
    }
    default:
        return BootSim::reply(m);
    }
}

QString expectedEnd(const Cycle &c)
{
    switch (c.condition) {
    case Condition::EndsEarly:
        // The block before the strike is the last one acknowledged: struck at block 3 of 5 the
        // line says block 2 of 5, struck at command 34 it says 5 of 5.
        return c.factoryReset
            ? QString("Chip left boot mode early: factory reset not done")
            : QString("Chip left boot mode early: flashing incomplete (block %1 of %2)")
                  .arg(c.at - 1)
                  .arg(c.blocks);
    case Condition::SilentThenLost:
        return kLineLost;
    case Condition::WriteFails:
        return kWriteFailed;
    default:
        return {};
    }
}

std::size_t refusedSize(const Cycle &c)
{
    if (c.factoryReset)
        return kCommandFrameSize;
    if (c.at < c.blocks)
        return kBlockFrameSize;
    // What the full blocks leave over, plus the frame's overhead: 10 bytes beyond two full blocks
    // give 10 + kFrameOverhead. An image of one block comes here as well, as at equals blocks.
    return c.image.size() - std::size_t(kBlockSize) * std::size_t(c.blocks - 1) + kFrameOverhead;
}
