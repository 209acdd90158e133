// What the oracle reads from a session before it judges it: the replies in
// the chip's stream under each reading of its pauses, the program's frames,
// and how each run's Send log ends.
#include "protocoloracleinternal.h"

#include <algorithm>

namespace oracle::detail {

namespace {

constexpr std::size_t kReplySize = 6;
const std::string kCompleted = "Flashing completed.";
const std::string kLeftEarly = "Chip left boot mode early";

// Whether the program sees a pause after a byte: surely not, perhaps, or surely.
enum class Boundary { Joined, Either, Quiet };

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
    // A ready is recognised only with all six bytes there and the last one zero; a pause cannot
    // complete a shorter one.
    if (code == kReady)
        return count >= kReplySize && data[5] == 0x00 ? code : 0;
    const std::size_t end = std::min(count, kReplySize);
    bool lineBreaksOnly = true;
    for (std::size_t at = 3; at < end; ++at) {
        // 55 66 33 also reads as the text "Uf3", so the first byte after it that is not text
        // settles it as a reply: 55 66 33 00 needs no pause.
        if (!isText(data[at]))
            return code;
        lineBreaksOnly = lineBreaksOnly && (data[at] == '\r' || data[at] == '\n');
    }
    // Six bytes that are all text from the fourth on are no reply, and fewer without a pause
    // settle nothing.
    if (end == kReplySize || !quiet)
        return 0;
    // Before a pause, "Uf3" alone or "Uf3A" counts as a reply, but "Uf3" followed by just line
    // breaks is taken for a line of text.
    return end > 3 && lineBreaksOnly ? 0 : code;
}

} // namespace

// Joins the chip's writes into one stream and collects the replies in stream order. m_observedTo
// must be set before, as it closes the gap after the last write.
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
        // After the last write the line is never Joined: more bytes could still have come, so a
        // short gap leaves both readings open.
        if (w + 1 >= writes.size())
            return gap > kQuiet ? Boundary::Quiet : Boundary::Either;
        return gap < kJoined ? Boundary::Joined : gap > kQuiet ? Boundary::Quiet : Boundary::Either;
    };
    // Each 55 66 is tried, even one within the six bytes of an earlier candidate. Adding to i
    // rather than subtracting from the size keeps an empty stream from wrapping round.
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
            // A possible pause adds a reading and the scan goes on; a sure one ends it. Take 55 66
            // 33, an uncertain gap, then 0D 0A and a sure pause: the cuts are 3 and 5, giving 33
            // and 0, so the reply is kept as uncertain.
            cuts.push_back(p - i + 1);
            if (b == Boundary::Quiet) {
                uncut = false;
                break;
            }
        }
        if (uncut && last + 1 < i + kReplySize)
            uncut = false; // the stream ends undecided: no reply yet in that reading
        std::set<std::uint8_t> found;
        for (std::size_t count : cuts)
            found.insert(replyIn(&m_stream[i], count, true));
        if (uncut)
            found.insert(replyIn(&m_stream[i], kReplySize, false));
        else if (cuts.empty() || boundaryAfter(i + cuts.back() - 1) != Boundary::Quiet)
            found.insert(0);
        // 0 sorts first, so the last entry is a reply code if any reading gives one. Two different
        // codes cannot meet here, since every reading takes the code from the same third byte.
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
        // A ready is decided by its sixth byte, the others by the first byte that is not text or,
        // failing that, by the last byte looked at. If 55 66 33 is followed by 00 in the next
        // write, decidedStart is the start of that next write.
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

// Besides reporting bad frames, this fills m_sent and m_bootRun for explain(). A malformed block
// or command is reported but still takes its place in the order. m_sent points into the session's
// messages, so these must not move while the judge works.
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
            // The CRC covers everything before its own two bytes and is stored high byte first: 12
            // 34 reads as 0x1234.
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
        // One entry per sent message, matching the nth boot-mode request to the nth click.
        // Firmware info, boot mode, block, boot mode gives -1, 0, -1, 1.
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
            completed += line == kCompleted;
            // Only the start has to match, so whatever follows on the line is ignored, while the
            // completed line must match whole.
            early += line.rfind(kLeftEarly, 0) == 0;
            if (line.find("run stopped") != std::string::npos
                || line.rfind("Connection lost", 0) == 0)
                m_v.violations.push_back("run " + std::to_string(r + 1) + " ended: \"" + line
                                         + "\"");
        }
        if (completed + early > 1)
            m_v.violations.push_back("run " + std::to_string(r + 1) + " ended "
                                     + std::to_string(completed + early) + " times");
        // One outcome is pushed for each run, even one with violations, because explain() looks
        // them up by run number. Completed wins if the log shows both ends.
        m_outcomes.push_back(completed   ? Outcome::Completed
                                 : early ? Outcome::LeftEarly
                                         : Outcome::None);
    }
}

} // namespace oracle::detail
