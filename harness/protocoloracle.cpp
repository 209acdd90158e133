// The oracle's entry and its report: the steps of judging a session in order,
// and the words and timeline a reader of a failure sees. Reading the session
// is in protocoloracleobserve.cpp, the search for an order that explains it
// in protocoloracleexplain.cpp.
#include "protocoloracleinternal.h"

#include <algorithm>
#include <cstdio>

namespace oracle::detail {

double msSince(Clock::time_point start, Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(t - start).count();
}

std::string format(const char *pattern, double value)
{
    // snprintf() cuts longer text to fit; pattern must hold exactly one conversion, for a double.
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

std::string hex(const Bytes &bytes, std::size_t from, std::size_t count)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // Stops at whichever comes first, count bytes or the end, so a range that runs past the end is
    // shortened: 55 66 33 from 1 with count 3 gives "66 33".
    for (std::size_t i = from; i < bytes.size() && i < from + count; ++i) {
        out += i > from ? " " : "";
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
    }
    return out;
}

std::string Judge::describe(const Reply &r) const
{
    // Three bytes cover the two start bytes and the code, which is enough to tell replies apart,
    // as in "55 66 33".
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
    // Lines are gathered by source, each with its own time, and put in order only by the sort
    // below.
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
            // A reply spread over several writes is tagged once, on the write that holds its first
            // byte; r.at + 2 is the offset of its code in the stream.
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
    // Stable, so lines with equal times keep the order they were added in: program, chip, test.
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
    // A close ends the observed time early; without one it lasts to the session's end.
    m_observedTo = m_s.closeBegan ? *m_s.closeBegan : m_s.end;
    // The steps build on shared members, so their order matters: explain() comes last because it
    // searches over what the earlier steps gathered, and it leaves the furthest point reached for
    // the message below.
    lex();
    checkFrames();
    observeRuns();
    // The search starts at the first message and first reply with a fresh State. On failure,
    // m_furthestM names the message where the best attempt stopped; an index equal to
    // m_sent.size() means all messages were passed and the end itself did not fit.
    if (!explain(0, 0, State {}))
        m_v.violations.push_back("no order of the chip's replies explains "
                                 + (m_furthestM < m_sent.size() ? describe(m_sent[m_furthestM])
                                                                : std::string("the session's end"))
                                 + "; the nearest reading fails there: " + m_furthestWhy);
    // Built for a passing session too, so a caller can print it whatever the verdict.
    m_v.timeline = timeline();
    return m_v;
}

} // namespace oracle::detail

namespace oracle {

// Each call makes its own Judge, so no replies, violations or search progress carry over from one
// session to the next.
Verdict judge(const Session &session) { return detail::Judge(session).run(); }

} // namespace oracle
