/*
 * Judges a recorded session by searching for an order of the chip's replies and the program's
 * messages that accounts for what was seen. The chip's writes are first cut into replies, where
 * pauses of doubtful length leave some uncertain; the messages are checked for form, and the Send
 * logs give each run's outcome. The search then walks replies and messages side by side, because
 * times alone cannot always tell whether a reply reached the program before or after it wrote a
 * message. When no order fits, the attempt that got furthest supplies the reason reported.
 */
#include "protocoloracle.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>
#include <tuple>

namespace oracle {

namespace {

using Kind = ChipModel::Kind;
using Message = ChipModel::Message;
using Write = ChipModel::Write;

constexpr std::size_t kBlockSize = 256;
constexpr std::size_t kBlockHeader = 7;
constexpr std::size_t kReplySize = 6;
constexpr std::uint8_t kReady = 0x32;
constexpr std::uint8_t kBlockWritten = 0x33;
constexpr std::uint8_t kImageEnded = 0x34;
constexpr std::uint8_t kLeft = 0x35;
constexpr std::uint8_t kResetDone = 0x36;
const std::string kCompleted = "Flashing completed.";
const std::string kLeftEarly = "Chip left boot mode early";

// How the program may have seen the gap after a byte: no pause, a pause long enough to end a
// reply, or Either, when the length settles nothing and both readings must be tried.
enum class Boundary { Joined, Either, Quiet };
enum class Outcome { None, Completed, LeftEarly };

const char *outcomeName(Outcome o)
{
    return o == Outcome::Completed ? "\"Flashing completed.\""
        : o == Outcome::LeftEarly  ? "\"Chip left boot mode early\""
                                   : "no end";
}

double msSince(Clock::time_point start, Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(t - start).count();
}

std::string format(const char *pattern, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

std::string hex(const Bytes &bytes, std::size_t from, std::size_t count)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = from; i < bytes.size() && i < from + count; ++i) {
        out += i > from ? " " : "";
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
    }
    return out;
}

bool isText(std::uint8_t b)
{
    return (b >= 0x20 && b <= 0x7E) || b == '\t' || b == '\r' || b == '\n';
}

// The reply that count bytes at data begin, 0 for none; quiet says the line
// went quiet after them. With no quiet, count is at least six.
std::uint8_t replyIn(const std::uint8_t *data, std::size_t count, bool quiet)
{
    if (count < 3 || data[0] != 0x55 || data[1] != 0x66)
        return 0;
    const std::uint8_t code = data[2];
    if (code < kReady || code > kResetDone)
        return 0;
    // A ready counts only when whole, six bytes with a zero at the end, so 55 66 32 followed by a
    // pause is no reply.
    if (code == kReady)
        return count >= kReplySize && data[5] == 0x00 ? code : 0;
    const std::size_t end = std::min(count, kReplySize);
    bool lineBreaksOnly = true;
    // The leading bytes are printable too: 55 66 33 reads "Uf3" in ASCII. A byte that is not text
    // among the next three settles it as a reply, while six bytes of text, or fewer with no quiet
    // after them, do not.
    for (std::size_t at = 3; at < end; ++at) {
        if (!isText(data[at]))
            return code;
        lineBreaksOnly = lineBreaksOnly && (data[at] == '\r' || data[at] == '\n');
    }
    if (end == kReplySize || !quiet)
        return 0;
    // Fewer than six bytes and then quiet: 55 66 33 alone is a reply, but 55 66 33 0D 0A is taken
    // as a line of text.
    return end > 3 && lineBreaksOnly ? 0 : code;
}

struct Reply
{
    std::size_t at = 0; // in the chip's stream
    std::uint8_t code = 0;
    bool certain = true; // false: only some readings of the pauses hold it
    std::size_t firstWrite = 0;
    std::size_t lastWrite = 0; // of its last byte
    // The program cannot act on it before the byte that makes it a reply.
    Clock::time_point decidedStart;
    // A reply can span several writes, so its two ends are timed apart: certainlyAfter uses the
    // earliest start and certainlyBefore the latest end, the cautious choice in both.
    Clock::time_point firstStart;
    Clock::time_point lastEnd;
};

// Program messages the oracle orders against replies; unknown bytes are
// reported apart.
struct Sent
{
    Kind kind;
    int block;
    std::size_t index; // in the chip's record
    const Message *m;
    bool gui() const { return kind == Kind::FirmwareInfo || kind == Kind::BootMode; }
};

// What the search carries from one step to the next. key() has to cover every field: a field left
// out would let two different states share one dead end, and a valid order could be missed.
struct State
{
    int run = -1; // the run under way, -1 for none
    int lastBlock = 0; // written last in the run
    Kind last = Kind::Unknown; // the program's last message
    // Since the last ready of a flash: every block acknowledged after it was
    // written, and then 34 after command 34. For a factory reset, 36 after
    // command 36, whatever came since.
    bool blocksAcknowledged = false;
    bool imageEnded = false;
    bool resetDone = false;
    long causeWrite = -1; // the write that held the start of what the last message answers
    auto key() const
    {
        return std::make_tuple(run, lastBlock, int(last), blocksAcknowledged, imageEnded, resetDone,
                               causeWrite);
    }
};

// Serves one session, once: run() appends to the lists without clearing them. Sent entries point
// into the session's messages, so the session must outlive this object.
class Judge
{
public:
    explicit Judge(const Session &s) : m_s(s) { }
    Verdict run();

private:
    void lex();
    void checkFrames();
    void observeRuns();
    bool explain(std::size_t j, std::size_t m, const State &st);
    void fail(std::size_t j, std::size_t m, std::string why);
    bool certainlyAfter(const Reply &r, const Message &m) const
    {
        return r.firstStart > m.lastRead;
    }
    // Ending before the message was first read is not enough, since the program wrote it somewhat
    // earlier than that; the reply must be earlier by more than kCrossing.
    bool certainlyBefore(const Reply &r, const Message &m) const
    {
        return r.lastEnd + kCrossing < m.firstRead;
    }
    bool fresh(const Reply &r) const { return r.lastEnd + kAnswerWithin > m_observedTo; }
    bool isAnswer(const Sent &sent, Kind kind, int block, std::string &why) const;
    std::string describe(const Reply &r) const;
    std::string describe(const Sent &s) const;
    std::string timeline() const;

    const Session &m_s;
    Verdict m_v;
    Bytes m_stream;
    std::vector<std::size_t> m_writeOf; // stream byte -> write
    std::vector<Reply> m_replies;
    std::vector<Sent> m_sent;
    std::vector<Outcome> m_outcomes; // per run, from its Send log
    std::vector<int> m_bootRun; // per sent message: the run its boot-mode request starts
    Clock::time_point m_observedTo;
    std::set<std::tuple<std::size_t, std::size_t, int, int, int, bool, bool, bool, long>> m_dead;
    std::size_t m_furthestM = 0;
    std::size_t m_furthestJ = 0;
    std::string m_furthestWhy;
};

// Turns the chip's writes into m_replies. Each 55 66 in the joined stream is tried as a start
// under the readings its pauses allow: a reply that all of them give is certain, one that only
// some give is uncertain, and one that none gives is dropped. The scan moves on by one byte, not
// past the reply, so a start inside those six bytes is found too.
void Judge::lex()
{
    const std::vector<Write> &writes = m_s.chip.writes;
    for (std::size_t w = 0; w < writes.size(); ++w) {
        m_stream.insert(m_stream.end(), writes[w].bytes.begin(), writes[w].bytes.end());
        m_writeOf.insert(m_writeOf.end(), writes[w].bytes.size(), w);
    }
    // After stream byte p: does the program read the line as quiet there?
    const auto boundaryAfter = [&](std::size_t p) {
        const std::size_t w = m_writeOf[p];
        if (p + 1 < m_stream.size() && m_writeOf[p + 1] == w)
            return Boundary::Joined;
        const Clock::time_point next = w + 1 < writes.size() ? writes[w + 1].start : m_observedTo;
        const auto gap = next - writes[w].end;
        // The silence after the last write is known only as far as the session was observed. A
        // short one therefore proves nothing and is Either, not Joined.
        if (w + 1 >= writes.size())
            return gap > kQuiet ? Boundary::Quiet : Boundary::Either;
        return gap < kJoined ? Boundary::Joined : gap > kQuiet ? Boundary::Quiet : Boundary::Either;
    };
    for (std::size_t i = 0; i + 1 < m_stream.size(); ++i) {
        if (m_stream[i] != 0x55 || m_stream[i + 1] != 0x66)
            continue;
        // Each reading: where, if anywhere within six bytes, the line is quiet.
        std::vector<std::size_t> cuts; // counts of bytes before a quiet
        bool uncut = true;
        std::size_t last = i;
        for (std::size_t p = i; p < m_stream.size() && p < i + kReplySize; ++p) {
            last = p;
            const Boundary b = boundaryAfter(p);
            if (b == Boundary::Joined)
                continue;
            cuts.push_back(p - i + 1);
            if (b == Boundary::Quiet) {
                uncut = false;
                break;
            }
        }
        if (uncut && last + 1 < i + kReplySize)
            uncut = false; // the stream ends undecided: no reply yet in that reading
        // Holds the result of each reading, a code or 0. Take 55 66 32 and 00 00 00 in two writes
        // with a doubtful pause between: the cut after three bytes gives 0 and the uncut six give
        // 32, so the reply is uncertain. With 55 66 33 in front instead, both readings give 33 and
        // it is certain.
        std::set<std::uint8_t> found;
        for (std::size_t count : cuts)
            found.insert(replyIn(&m_stream[i], count, true));
        if (uncut)
            found.insert(replyIn(&m_stream[i], kReplySize, false));
        else if (cuts.empty() || boundaryAfter(i + cuts.back() - 1) != Boundary::Quiet)
            found.insert(0);
        const std::uint8_t code = *found.rbegin();
        if (code == 0)
            continue;
        Reply r;
        r.at = i;
        r.code = code;
        r.certain = found.size() == 1;
        r.firstWrite = m_writeOf[i];
        r.lastWrite = m_writeOf[last];
        r.firstStart = writes[r.firstWrite].start;
        // Finds the byte that settles the reply: the sixth for a ready, otherwise the first one
        // that is not text, otherwise the last one looked at, where the quiet decides. In 55 66 33
        // 41 00 that is the fifth byte.
        std::size_t decider = code == kReady ? i + 5 : last;
        for (std::size_t k = i + 3; code != kReady && k <= last; ++k) {
            if (!isText(m_stream[k])) {
                decider = k;
                break;
            }
        }
        r.decidedStart = writes[m_writeOf[std::min(decider, last)]].start;
        r.lastEnd = writes[r.lastWrite].end;
        m_replies.push_back(r);
    }
}

// Checks each message by itself, without regard to replies, and fills m_sent and m_bootRun for the
// search. Bytes that form no message are reported here and kept out of m_sent, so that they do not
// have to answer a reply as well.
void Judge::checkFrames()
{
    const std::vector<Message> &all = m_s.chip.messages;
    for (std::size_t i = 0; i < all.size(); ++i) {
        const Message &m = all[i];
        const Bytes &b = m.bytes;
        std::string wrong;
        if (m.kind == Kind::Unknown) {
            wrong = "bytes that form no message: " + hex(b, 0, 16);
        } else if (m.kind == Kind::Block) {
            const std::size_t covered = b.size() - 2;
            if (ChipModel::crc16(b.data(), covered) != (b[covered] << 8 | b[covered + 1]))
                wrong = "block " + std::to_string(m.block) + " with a wrong CRC";
        } else if (m.kind == Kind::Cmd34 || m.kind == Kind::Cmd35 || m.kind == Kind::Cmd36) {
            if (b[3] != 0x00 || b[4] != 0x01 || b[5] != 0xAA
                || ChipModel::crc16(b.data(), 6) != (b[6] << 8 | b[7]))
                wrong = std::string(ChipModel::kindName(m.kind)) + " malformed: " + hex(b, 0, 8);
        }
        if (!wrong.empty())
            m_v.violations.push_back("message " + std::to_string(i) + ": " + wrong);
        if (m.kind != Kind::Unknown)
            m_sent.push_back({ m.kind, m.block, i, &m });
        if (m_s.closeBegan && m.firstRead > *m_s.closeBegan + kInFlight)
            m_v.violations.push_back("message " + std::to_string(i) + " ("
                                     + ChipModel::kindName(m.kind) + ") written "
                                     + format("%.1f ms", msSince(*m_s.closeBegan, m.firstRead))
                                     + " after the close began");
    }
    int boots = 0;
    for (const Sent &s : m_sent) {
        // Kept in step with m_sent: the first boot-mode request gets run 0, the second run 1, and
        // other messages -1. Requests are paired with clicks by count alone, so a missing one
        // shifts those after it.
        m_bootRun.push_back(s.kind == Kind::BootMode ? boots : -1);
        if (s.kind != Kind::BootMode)
            continue;
        if (boots >= int(m_s.runs.size()))
            m_v.violations.push_back("a boot-mode request with no Flash or Factory Reset clicked");
        else if (s.m->firstRead < m_s.runs[std::size_t(boots)].clicked)
            m_v.violations.push_back("a boot-mode request before its click");
        ++boots;
    }
    if (boots < int(m_s.runs.size()))
        m_v.violations.push_back(std::to_string(m_s.runs.size()) + " runs clicked, "
                                 + std::to_string(boots) + " boot-mode requests written");
}

void Judge::observeRuns()
{
    for (std::size_t r = 0; r < m_s.runs.size(); ++r) {
        int completed = 0;
        int early = 0;
        for (const std::string &line : m_s.runs[r].sendLines) {
            // The completed line must match as a whole, while the early one is matched as a prefix
            // and may carry more text.
            completed += line == kCompleted;
            early += line.rfind(kLeftEarly, 0) == 0;
            if (line.find("run stopped") != std::string::npos
                || line.rfind("Connection lost", 0) == 0)
                m_v.violations.push_back("run " + std::to_string(r + 1) + " ended: \"" + line
                                         + "\"");
        }
        if (completed + early > 1)
            m_v.violations.push_back("run " + std::to_string(r + 1) + " ended "
                                     + std::to_string(completed + early) + " times");
        m_outcomes.push_back(completed   ? Outcome::Completed
                                 : early ? Outcome::LeftEarly
                                         : Outcome::None);
    }
}

bool Judge::isAnswer(const Sent &sent, Kind kind, int block, std::string &why) const
{
    if (sent.gui() || sent.kind != kind || (kind == Kind::Block && sent.block != block)) {
        why = describe(sent) + " where the protocol asks for "
            + (kind == Kind::Block ? "block " + std::to_string(block) : ChipModel::kindName(kind));
        return false;
    }
    if (kind != Kind::Block)
        return true;
    // Rounds up, so the last block may be short: an image of 600 bytes gives 3 blocks, and block 3
    // starts at offset 512 and carries 88 bytes in a frame of 7 + 88 + 2 = 97.
    const std::size_t blocks = (m_s.image.size() + kBlockSize - 1) / kBlockSize;
    const std::size_t offset = std::size_t(block - 1) * kBlockSize;
    const std::size_t length
        = std::size_t(block) == blocks ? m_s.image.size() - offset : kBlockSize;
    const Bytes &b = sent.m->bytes;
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
    // Ranks attempts by messages explained, then by replies used, with the later attempt winning a
    // tie. The search meets dead ends even in a good session, so they are only noted here and
    // reported if the whole search fails.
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
    // Position and state together fix all that can follow, so a combination that failed once will
    // fail again. Without this memory the branches below would search the same remainders over and
    // over.
    const auto key = std::tuple_cat(std::make_tuple(j, m), st.key());
    if (m_dead.count(key))
        return false;
    const std::size_t blocks = (m_s.image.size() + kBlockSize - 1) / kBlockSize;

    // The click's message, once every reply long past has been taken.
    if (m < m_sent.size() && m_sent[m].gui()) {
        const Sent &sent = m_sent[m];
        // A certain reply that ended more than kAnswerWithin before this message must already have
        // been dealt with, or it could wrongly be used to explain a later message. Uncertain ones
        // are exempt, as they may not be replies at all.
        bool pastTaken = true;
        for (std::size_t k = j; k < m_replies.size(); ++k)
            pastTaken = pastTaken
                && !(m_replies[k].certain
                     && m_replies[k].lastEnd + kAnswerWithin < sent.m->firstRead);
        if (!pastTaken) {
            fail(j, m, "replies long past were still untaken at " + describe(sent));
        } else if (sent.kind == Kind::BootMode && st.run >= 0) {
            fail(j, m,
                 describe(sent) + " while run " + std::to_string(st.run + 1)
                     + " had not ended by a 35 that counts");
        } else {
            // Firmware info leaves the run's progress as it was, while a boot-mode request
            // replaces the whole state with that of a new run. No reply caused either, so
            // causeWrite is -1 and only times can place later replies against them.
            State next = st;
            next.last = sent.kind;
            next.causeWrite = -1;
            if (sent.kind == Kind::BootMode)
                next = State { m_bootRun[m], 0, sent.kind, false, false, false, -1 };
            if (explain(j, m + 1, next))
                return true;
        }
    }

    // Success here needs both lists used up and no open run whose log shows an ending. An open run
    // with no ending in its log is accepted.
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
    if (!r.certain && explain(j + 1, m, st))
        return true;

    // mark is the last message taken. A reply is before it if it ended no later than the write in
    // which the reply that mark answers began, or if the times prove it. Say write 4 holds a 33
    // and a 34: the message answering the 33 gets causeWrite 4, and the 34, which also ends in
    // write 4, is then before that message and cannot be answered after it.
    const Sent *mark = m > 0 ? &m_sent[m - 1] : nullptr;
    const bool before = !mark || (st.causeWrite >= 0 && long(r.lastWrite) <= st.causeWrite)
        || certainlyBefore(r, *mark->m);
    const bool after = mark && !before && certainlyAfter(r, *mark->m);
    // Passing over a reply means that it came before the last message and has no effect. That is
    // ruled out when the reply is certainly after, it is the only choice when it is before, and
    // otherwise both ways are tried.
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
            // A ready during a flash starts again from block 1, so acknowledgements from before it
            // no longer count towards completion.
            next.blocksAcknowledged = next.imageEnded = false;
        }
        break;
    case kBlockWritten:
        // Asks for the block after lastBlock, or for command 34 once the last is written: with 3
        // blocks, lastBlock 2 leads to block 3 and lastBlock 3 to command 34. Before the first
        // block it asks for nothing.
        if (inFlash && st.lastBlock > 0) {
            const bool lastOne = std::size_t(st.lastBlock) == blocks;
            writes = lastOne ? Kind::Cmd34 : Kind::Block;
            block = st.lastBlock + 1;
            next.blocksAcknowledged = st.blocksAcknowledged || lastOne;
        }
        break;
    case kImageEnded:
        // Command 35 is due even with no run under way; only the flag depends on the run and on
        // what was acknowledged before.
        writes = Kind::Cmd35;
        next.imageEnded = st.imageEnded || (inFlash && st.blocksAcknowledged);
        break;
    case kResetDone:
        writes = Kind::Cmd35;
        next.resetDone = st.resetDone || (inReset && st.last == Kind::Cmd36);
        break;
    case kLeft:
        if (st.run >= 0) {
            const bool done = inReset ? st.resetDone : st.blocksAcknowledged && st.imageEnded;
            const Outcome due = done ? Outcome::Completed : Outcome::LeftEarly;
            const Outcome seen = m_outcomes[std::size_t(st.run)];
            // A log without an ending is accepted only if the 35 is fresh, since the session may
            // have stopped being observed before the line appeared.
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
    next.causeWrite = long(r.firstWrite);
    if (writes == Kind::Block)
        next.lastBlock = block;
    if (explain(j + 1, m + 1, next))
        return true;
    m_dead.insert(key);
    return false;
}

std::string Judge::describe(const Reply &r) const
{
    return std::string(r.certain ? "" : "the possible ") + "reply " + hex(m_stream, r.at, 3)
        + " at " + format("%.1f ms", msSince(m_s.start, r.firstStart));
}

std::string Judge::describe(const Sent &s) const
{
    return std::string(ChipModel::kindName(s.kind))
        + (s.kind == Kind::Block ? " " + std::to_string(s.block) : "") + " (message "
        + std::to_string(s.index) + ", read at "
        + format("%.1f ms", msSince(m_s.start, s.m->firstRead)) + ")";
}

std::string Judge::timeline() const
{
    struct Line
    {
        Clock::time_point at;
        std::string text;
    };
    std::vector<Line> lines;
    for (const Message &m : m_s.chip.messages)
        lines.push_back({ m.firstRead,
                          std::string("program: ") + ChipModel::kindName(m.kind)
                              + (m.kind == Kind::Block ? " " + std::to_string(m.block) : "") + " ("
                              + std::to_string(m.bytes.size()) + " bytes)" });
    for (std::size_t w = 0; w < m_s.chip.writes.size(); ++w) {
        const Write &write = m_s.chip.writes[w];
        std::string text
            = "chip:    " + hex(write.bytes, 0, 24) + (write.bytes.size() > 24 ? " ..." : "");
        for (const Reply &r : m_replies) {
            if (r.firstWrite == w)
                text += std::string(" [") + (r.certain ? "" : "maybe ") + "reply "
                    + hex(m_stream, r.at + 2, 1) + "]";
        }
        lines.push_back({ write.start, text });
    }
    for (std::size_t r = 0; r < m_s.runs.size(); ++r)
        lines.push_back({ m_s.runs[r].clicked,
                          std::string("test:    click ")
                              + (m_s.runs[r].factoryReset ? "Factory Reset" : "Flash") });
    if (m_s.closeBegan)
        lines.push_back({ *m_s.closeBegan, "test:    close begins" });
    // The sort is stable, so entries with equal times stay in the order added: program, chip,
    // test.
    std::stable_sort(lines.begin(), lines.end(),
                     [](const Line &a, const Line &b) { return a.at < b.at; });
    std::string out;
    for (const Line &l : lines)
        out += format("%9.1f ms  ", msSince(m_s.start, l.at)) + l.text + "\n";
    out += "chip's plans:\n";
    for (const std::string &p : m_s.chip.plans)
        out += "  " + p + "\n";
    for (std::size_t r = 0; r < m_s.runs.size(); ++r) {
        out += "run " + std::to_string(r + 1) + " Send log:";
        for (const std::string &line : m_s.runs[r].sendLines)
            out += " | " + line;
        out += "\n";
    }
    return out;
}

Verdict Judge::run()
{
    // Set first because lex and fresh() both read it. The calls after it build on each other: lex
    // fills the replies, checkFrames the messages and their run numbers, observeRuns the outcomes,
    // and explain needs all of these. Once a close has begun, silence no longer tells anything
    // about the program, so observation ends there.
    m_observedTo = m_s.closeBegan ? *m_s.closeBegan : m_s.end;
    lex();
    checkFrames();
    observeRuns();
    // The furthest attempt may have taken every message; the trouble then lies in a reply left
    // over or in a run's outcome, and the session's end is named instead.
    if (!explain(0, 0, State {}))
        m_v.violations.push_back("no order of the chip's replies explains "
                                 + (m_furthestM < m_sent.size() ? describe(m_sent[m_furthestM])
                                                                : std::string("the session's end"))
                                 + "; the nearest reading fails there: " + m_furthestWhy);
    m_v.timeline = timeline();
    return m_v;
}

} // namespace

Verdict judge(const Session &session) { return Judge(session).run(); }

} // namespace oracle
