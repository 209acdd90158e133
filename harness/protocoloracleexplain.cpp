// The search for an order of the chip's replies that explains the program's
// messages and what the Send log says, step by step as the protocol gives
// them.
#include "protocoloracleinternal.h"

#include <algorithm>

namespace oracle::detail {

namespace {

constexpr std::size_t kBlockSize = 256;
constexpr std::size_t kBlockHeader = 7;

const char *outcomeName(Outcome o)
{
    return o == Outcome::Completed ? "\"Flashing completed.\""
        : o == Outcome::LeftEarly  ? "\"Chip left boot mode early\""
                                   : "no end";
}

} // namespace

bool Judge::isAnswer(const Sent &sent, Kind kind, int block, std::string &why) const
{
    if (sent.gui() || sent.kind != kind || (kind == Kind::Block && sent.block != block)) {
        why = describe(sent) + " where the protocol asks for "
            + (kind == Kind::Block ? "block " + std::to_string(block) : ChipModel::kindName(kind));
        return false;
    }
    if (kind != Kind::Block)
        return true;
    // Rounded up, so a short tail makes a block of its own: 600 bytes give 3 blocks, and block 3
    // starts at offset 512 and holds 88 bytes.
    const std::size_t blocks = (m_s.image.size() + kBlockSize - 1) / kBlockSize;
    const std::size_t offset = std::size_t(block - 1) * kBlockSize;
    const std::size_t length
        = std::size_t(block) == blocks ? m_s.image.size() - offset : kBlockSize;
    const Bytes &b = sent.m->bytes;
    // The size is compared first, so std::equal stays inside the frame. Block 3 of a 600-byte
    // image needs 7 + 88 + 2 = 97 bytes; the last two are the CRC, which checkFrames() judges.
    if (b.size() != kBlockHeader + length + 2
        || !std::equal(m_s.image.begin() + long(offset), m_s.image.begin() + long(offset + length),
                       b.begin() + long(kBlockHeader))) {
        why = describe(sent) + " does not carry that block of the image";
        return false;
    }
    return true;
}

void Judge::fail(std::size_t j, std::size_t m, std::string why)
{
    // Messages explained weigh more than replies taken: a dead end at m 3, j 5 replaces one at m
    // 2, j 9. On a tie the later reason wins.
    if (std::make_pair(m, j) >= std::make_pair(m_furthestM, m_furthestJ)) {
        m_furthestM = m;
        m_furthestJ = j;
        m_furthestWhy = std::move(why);
    }
}

// True when the replies from j and the messages from m can be explained from
// state st on. A depth-first search over the uncertain orders, remembering
// the dead ends.
bool Judge::explain(std::size_t j, std::size_t m, const State &st)
{
    // Replies, messages and outcomes stay fixed during the search, so this key alone decides
    // whether a position can succeed. lex(), checkFrames() and observeRuns() must have filled them
    // before. Each deeper call advances j or m, which bounds the recursion.
    const auto key = std::tuple_cat(std::make_tuple(j, m), st.key());
    if (m_dead.count(key))
        return false;
    const std::size_t blocks = (m_s.image.size() + kBlockSize - 1) / kBlockSize;

    // The click's message, once every reply long past has been taken.
    if (m < m_sent.size() && m_sent[m].gui()) {
        const Sent &sent = m_sent[m];
        // Only certain replies hold the click back; an uncertain one may not exist at all.
        bool pastTaken = true;
        for (std::size_t k = j; k < m_replies.size(); ++k)
            pastTaken = pastTaken
                && !(m_replies[k].certain
                     && m_replies[k].lastEnd + kAnswerWithin < sent.m->firstRead);
        // A refused click does not end the attempt. Control falls through to reply j, because
        // taking that first may clear the way for the click.
        if (!pastTaken) {
            fail(j, m, "replies long past were still untaken at " + describe(sent));
        } else if (sent.kind == Kind::BootMode && st.run >= 0) {
            fail(j, m,
                 describe(sent) + " while run " + std::to_string(st.run + 1)
                     + " had not ended by a 35 that counts");
        } else {
            State next = st;
            next.last = sent.kind;
            next.causeWrite = -1;
            // A boot-mode request starts its run from a blank state, so no block or
            // acknowledgement of the run before can count towards this one.
            if (sent.kind == Kind::BootMode)
                next = State { m_bootRun[m], 0, sent.kind, false, false, false, -1 };
            if (explain(j, m + 1, next))
                return true;
        }
    }

    // With the replies used up, success needs every message placed and no run left open whose log
    // shows an end. An open run without a logged end is accepted, as the session may have stopped
    // in the middle of it.
    if (j == m_replies.size()) {
        if (m < m_sent.size()) {
            if (!m_sent[m].gui())
                fail(j, m, describe(m_sent[m]) + " answers no reply: none is left");
        } else if (st.run >= 0 && m_outcomes[std::size_t(st.run)] != Outcome::None) {
            fail(j, m,
                 "run " + std::to_string(st.run + 1) + " shows "
                     + outcomeName(m_outcomes[std::size_t(st.run)])
                     + " with no 35 that counts to end it");
        } else {
            return true;
        }
        m_dead.insert(key);
        return false;
    }

    const Reply &r = m_replies[j];
    if (m < m_sent.size() && r.decidedStart > m_sent[m].m->lastRead) {
        // It can only be taken after that message; the click's path above
        // is the only way on.
        fail(j, m, describe(m_sent[m]) + " answers no reply before it");
        m_dead.insert(key);
        return false;
    }
    // First the reading of the pauses in which this reply does not exist: it is passed over and
    // the state stays as it was.
    if (!r.certain && explain(j + 1, m, st))
        return true;

    const Sent *mark = m > 0 ? &m_sent[m - 1] : nullptr;
    // A reply that ends no later than the write behind the last message was already there when
    // that message was caused. With two 33s in write 7, answering the first sets causeWrite to 7,
    // and the second is passed over.
    const bool before = !mark || (st.causeWrite >= 0 && long(r.lastWrite) <= st.causeWrite)
        || certainlyBefore(r, *mark->m);
    const bool after = mark && !before && certainlyAfter(r, *mark->m);
    // Unless the reply surely came after the last message, try it as one without effect. When it
    // surely came before, that is the only choice; in between, the steps below are tried as well.
    if (!after && explain(j + 1, m, st))
        return true;
    if (before) {
        m_dead.insert(key);
        return false;
    }

    // Its steps, as the protocol gives them.
    Kind writes = Kind::Unknown;
    int block = 0;
    State next = st;
    const bool inFlash = st.run >= 0 && !m_s.runs[std::size_t(st.run)].factoryReset;
    const bool inReset = st.run >= 0 && m_s.runs[std::size_t(st.run)].factoryReset;
    switch (r.code) {
    case kReady:
        if (inReset) {
            writes = Kind::Cmd36;
        } else if (inFlash) {
            writes = Kind::Block;
            block = 1;
            // A ready in the middle of a flash starts it over at block 1, so earlier
            // acknowledgements no longer count.
            next.blocksAcknowledged = next.imageEnded = false;
        }
        break;
    case kBlockWritten:
        // With 3 blocks, a 33 after block 2 asks for block 3, and one after block 3 asks for
        // command 34. Before any block is written it asks for nothing.
        if (inFlash && st.lastBlock > 0) {
            const bool lastOne = std::size_t(st.lastBlock) == blocks;
            writes = lastOne ? Kind::Cmd34 : Kind::Block;
            block = st.lastBlock + 1;
            next.blocksAcknowledged = st.blocksAcknowledged || lastOne;
        }
        break;
    case kImageEnded:
        // Command 35 is due even with no run under way; only the flag depends on the run.
        writes = Kind::Cmd35;
        // blocksAcknowledged is carried on only once command 34 has been matched, so it also shows
        // that this 34 follows that command.
        next.imageEnded = st.imageEnded || (inFlash && st.blocksAcknowledged);
        break;
    case kResetDone:
        writes = Kind::Cmd35;
        next.resetDone = st.resetDone || (inReset && st.last == Kind::Cmd36);
        break;
    case kLeft:
        if (st.run >= 0) {
            // The flags gathered so far fix which end the log must show. A missing end is excused
            // only while the reply is too recent for the program to have acted on it.
            const bool done = inReset ? st.resetDone : st.blocksAcknowledged && st.imageEnded;
            const Outcome due = done ? Outcome::Completed : Outcome::LeftEarly;
            const Outcome seen = m_outcomes[std::size_t(st.run)];
            if (seen != due && !(seen == Outcome::None && fresh(r))) {
                std::string missing;
                if (inReset && !done)
                    missing = ": the chip never acknowledged command 36 after it was written";
                else if (!st.blocksAcknowledged && !done)
                    missing = ": the chip did not acknowledge every block after it was written";
                else if (!done)
                    missing = ": the chip never acknowledged command 34 after it was written";
                fail(j, m,
                     describe(r) + " ends run " + std::to_string(st.run + 1) + " with "
                         + outcomeName(due) + missing + "; the Send log shows "
                         + outcomeName(seen));
                m_dead.insert(key);
                return false;
            }
            next.run = -1;
        }
        break;
    }
    // The reply asks for no message, so it is used up alone and m stays.
    if (writes == Kind::Unknown) {
        if (explain(j + 1, m, next))
            return true;
        m_dead.insert(key);
        return false;
    }
    if (m == m_sent.size()) {
        // Asked for a step that nothing shows: only a reply too late to answer.
        if (fresh(r))
            return true;
        fail(j, m, describe(r) + " came after the program's last message and went unanswered");
        m_dead.insert(key);
        return false;
    }
    std::string why;
    if (!isAnswer(m_sent[m], writes, block, why)) {
        fail(j, m, describe(r) + " answered by " + why);
        m_dead.insert(key);
        return false;
    }
    next.last = writes;
    // The first write is kept, not the last, so a reply that ends in a later write is not ruled
    // out by causeWrite.
    next.causeWrite = long(r.firstWrite);
    if (writes == Kind::Block)
        next.lastBlock = block;
    if (explain(j + 1, m + 1, next))
        return true;
    m_dead.insert(key);
    return false;
}

} // namespace oracle::detail
