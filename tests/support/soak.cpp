#include "soak.h"

#include "dialogs.h"
#include "flashstate.h"
#include "heartbeat.h"
#include "lostline.h"
#include "pause.h"
#include "processcounts.h"
#include "refusedwrites.h"
#include "seamhook.h"
#include "windowrig.h"

#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QThreadPool>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <random>

using namespace std::chrono_literals;
using Bytes = BootSim::Bytes;
using Kind = BootSim::Kind;
using Message = BootSim::Message;

namespace {

enum class Condition {
    Clean,
    EdgeSizes,
    CutReplies,
    TextAround,
    ReplyCodesInText,
    StaleAck,
    EndsEarly,
    SilentThenLost,
    WriteFails,
    Chatter,
};

constexpr std::array kConditions = {
    Condition::Clean,      Condition::EdgeSizes,        Condition::CutReplies,
    Condition::TextAround, Condition::ReplyCodesInText, Condition::StaleAck,
    Condition::EndsEarly,  Condition::SilentThenLost,   Condition::WriteFails,
    Condition::Chatter,
};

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

// The simulator needs no pacing: a pause this many times shorter keeps the
// order of everything on the line and lets the runs, not the pauses, fill
// the soak.
constexpr unsigned int kPauseDivisor = 20;

bool shortPause(CSerialPort &port, unsigned int microseconds)
{
    return SeamHook<PauseCall>::original()(port, microseconds / kPauseDivisor);
}

constexpr int kMaxImageBlocks = 40;
constexpr std::size_t kEdgeSizes[] = { 1, 255, 256, 257 };
// Beyond the shortened pauses of the largest image, for the run to end.
constexpr auto kRunSlack = 3s;
// The line lost, the run ends in this, as it does for a technician.
constexpr auto kLostLineBound = 2s;
constexpr int kChatterLines = 200;
// Seldom, so that the probe costs little; how late a tick comes is how long
// the GUI thread kept an event waiting.
constexpr auto kHeartbeatPeriod = 50ms;
// For deleted widgets and the last queued calls before the state is read.
constexpr int kSettleMs = 300;
// Reads of the thread count, far apart beside a thread's last moments.
constexpr int kThreadReads = 10;
constexpr auto kThreadReadGap = 20ms;
// A log line costs about 690 bytes (65,550 lines of the Send log, 45 MB);
// this leaves room for longer ones. Beyond the lines, the heap may keep a
// little more than it gives back.
constexpr long kLogLineBytes = 1024;
constexpr long kHeapSlackKb = 2048;
// AddressSanitizer holds freed memory in quarantine, so resident memory grows
// under it whatever the program gives back; LeakSanitizer looks for leaks
// there instead.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentMemoryTells = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kResidentMemoryTells = false;
#else
constexpr bool kResidentMemoryTells = true;
#endif
#else
constexpr bool kResidentMemoryTells = true;
#endif

const QString kCompleted("Flashing completed.");
const QString kWriteFailed("Write failed, run stopped (code 17: write failed error)");
const QString kIgnoredStale("Ignored ACK (33): no firmware block to send");

struct Cycle
{
    Condition condition = Condition::Clean;
    bool factoryReset = false;
    Bytes image; // of a flash
    int blocks = 0;
    // Where the fault strikes: block at of a flash; for a factory reset the
    // factory-reset command (1). 0: the boot-mode request.
    int at = 0;
    std::chrono::milliseconds silence {};
    bool closeFirst = false;
    std::uint32_t hookSeed = 0;
};

// The conditions whose fault comes with one message's answer.
bool strikesOnce(Condition condition)
{
    return condition == Condition::EndsEarly || condition == Condition::SilentThenLost
        || condition == Condition::StaleAck || condition == Condition::Chatter;
}

bool strikes(const Cycle &c, const Message &m)
{
    if (!strikesOnce(c.condition))
        return false;
    if (c.at == 0)
        return m.kind == Kind::BootMode;
    if (c.factoryReset)
        return m.kind == Kind::Cmd36;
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
        silenced = true;
        return BootSim::silence();
    case Condition::StaleAck:
        return BootSim::Action().then(BootSim::ack(0x33, 7)).then(reply, 2ms);
    case Condition::Chatter:
        return BootSim::Action().then(chatterBurst()).then(reply);
    default:
        return BootSim::reply(m);
    }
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

// What the Action line says when the run ends; empty for a completed one.
QString expectedEnd(const Cycle &c)
{
    switch (c.condition) {
    case Condition::EndsEarly:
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
    return c.image.size() - std::size_t(kBlockSize) * std::size_t(c.blocks - 1) + kFrameOverhead;
}

// The chip holds the image as sent, and was told that it ended.
bool chipHoldsImage(const BootSim &sim, const Bytes &image)
{
    const std::vector<Kind> kinds = sim.kinds();
    return sim.image() == image && std::count(kinds.begin(), kinds.end(), Kind::Cmd34) > 0;
}

bool chipAcknowledgedReset(const BootSim &sim)
{
    std::vector<long> resets;
    for (const Message &m : sim.messages()) {
        if (m.kind == Kind::Cmd36)
            resets.push_back(long(m.index));
    }
    const std::vector<BootSim::Written> written = sim.written();
    return std::any_of(written.begin(), written.end(), [&](const BootSim::Written &w) {
        return std::count(resets.begin(), resets.end(), w.answering) > 0;
    });
}

// The chip's block numbers aside, so that ends of one kind count together.
std::string causeOf(const QString &action)
{
    static const QRegularExpression numbers(QStringLiteral("\\(block \\d+ of \\d+\\)"));
    return QString(action).replace(numbers, "(block k of n)").toStdString();
}

QStringList linesFrom(QTextBlock block)
{
    QStringList lines;
    for (block = block.next(); block.isValid(); block = block.next())
        lines << block.text();
    return lines;
}

// A thread that has just been joined may still be listed for a moment; the
// fewest threads seen over a while is what stays. The event loop runs
// meanwhile, so that the wait is no stall of the GUI thread.
int settledThreads()
{
    int fewest = threadsOutsidePool();
    for (int n = 0; n < kThreadReads; ++n) {
        QTest::qWait(int(kThreadReadGap.count()));
        fewest = std::min(fewest, threadsOutsidePool());
    }
    return fewest;
}

struct Snapshot
{
    int descriptors = 0;
    int threads = 0;
    long rssKb = 0;
    long logLines = 0;
};

SoakFigure noted(std::string name, std::string value)
{
    return { std::move(name), std::move(value), {}, true };
}

std::string signedText(long value) { return (value > 0 ? "+" : "") + std::to_string(value); }

class Soak
{
public:
    explicit Soak(const SoakOptions &options);
    SoakResult run();

private:
    Cycle draw();
    Condition nextCondition();
    Bytes newImage(Condition condition);
    bool prepare(const Cycle &c);
    bool portOpen() const;
    bool openPort();
    void loadImage(const Bytes &image);
    bool runCycle(const Cycle &c);
    bool waitForEnd(const Cycle &c, std::atomic<bool> &silenced);
    void check(const Cycle &c, const QStringList &sendLines);
    void problem(const std::string &text);
    void plugInNewLine();
    Snapshot snapshot();
    std::vector<SoakFigure> figures(const Snapshot &baseline, const Snapshot &end) const;

    SoakOptions m_options;
    std::mt19937_64 m_rng;
    QTemporaryDir m_dir;
    QString m_port;
    std::unique_ptr<WindowRig> m_rig;
    const SeamHook<PauseCall> m_pauses { pauseCall, shortPause };
    Heartbeat m_heartbeat { kHeartbeatPeriod, {} };
    std::vector<Condition> m_deck;
    Bytes m_loaded;
    int m_files = 0;
    int m_earlyEnds = 0;
    int m_cycle = 0;
    Condition m_condition = Condition::Clean;

    SoakResult m_result;
    std::map<Condition, int> m_byCondition;
    std::map<std::string, int> m_endedBy;
    int m_completed = 0;
    int m_imagesLost = 0;
    int m_resetsLost = 0;
    int m_falseCompletions = 0;
};

Soak::Soak(const SoakOptions &options) : m_options(options), m_rng(options.seed)
{
    m_port = m_dir.filePath("ttyKZ73");
    auto pty = std::make_unique<PtyPair>();
    QFile::link(QString::fromStdString(pty->slaveName()), m_port);
    m_rig = std::make_unique<WindowRig>(m_port, std::move(pty));
}

// Every condition once in each round of as many cycles, in an order drawn anew.
Condition Soak::nextCondition()
{
    if (m_deck.empty()) {
        m_deck.assign(kConditions.begin(), kConditions.end());
        std::shuffle(m_deck.begin(), m_deck.end(), m_rng);
    }
    const Condition next = m_deck.back();
    m_deck.pop_back();
    return next;
}

Bytes Soak::newImage(Condition condition)
{
    const std::size_t size = condition == Condition::EdgeSizes && m_rng() % 5 != 0
        ? kEdgeSizes[m_rng() % std::size(kEdgeSizes)]
        : 1 + m_rng() % (std::size_t(kMaxImageBlocks) * kBlockSize);
    Bytes image = WindowRig::patternImage(size);
    const auto salt = std::uint8_t(m_rng());
    for (std::uint8_t &b : image)
        b ^= salt;
    return image;
}

Cycle Soak::draw()
{
    Cycle c;
    c.condition = nextCondition();
    // An early end takes its three forms in turn, so that a short soak meets
    // each: a factory reset, a flash at its last block, a flash anywhere. The
    // reset ends after its command first, then before it.
    const int early = c.condition == Condition::EndsEarly ? m_earlyEnds++ : -1;
    const int earlyEnd = early >= 0 ? early % 3 : -1;
    c.factoryReset
        = earlyEnd >= 0 ? earlyEnd == 0 : c.condition != Condition::EdgeSizes && m_rng() % 4 == 0;
    if (!c.factoryReset) {
        const bool another
            = m_loaded.empty() || c.condition == Condition::EdgeSizes || m_rng() % 3 == 0;
        c.image = another ? newImage(c.condition) : m_loaded;
        c.blocks = int((c.image.size() + kBlockSize - 1) / kBlockSize);
    }
    const int last = c.factoryReset ? 1 : c.blocks;
    switch (c.condition) {
    case Condition::EndsEarly:
        c.at = c.factoryReset ? (early / 3 + 1) % 2
                              : (earlyEnd == 1 ? last : 1 + int(m_rng() % unsigned(last)));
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
    c.hookSeed = std::uint32_t(m_rng());
    return c;
}

bool Soak::portOpen() const
{
    return m_rig->child<QPushButton>("pushButtonOpen")->text() == "Close Port";
}

bool Soak::openPort()
{
    if (portOpen())
        return true;
    return m_rig->openPort(m_rig->renewSim());
}

void Soak::loadImage(const Bytes &image)
{
    // Two files in turn: Load File always picks another one.
    const QString path = m_rig->writeImage(image, QString("image-%1.bin").arg(++m_files % 2));
    if (!m_rig->loadFirmware(path))
        problem("Load File did not take " + path.toStdString());
    m_loaded = image;
}

// The port open, a simulator that knows nothing of the runs before, the
// image loaded; false when the port did not open.
bool Soak::prepare(const Cycle &c)
{
    if (c.closeFirst && portOpen())
        m_rig->click("pushButtonOpen");
    if (portOpen()) {
        m_rig->renewSim();
    } else if (!openPort()) {
        problem("the port did not open");
        return false;
    }
    if (!c.factoryReset && c.image != m_loaded)
        loadImage(c.image);
    return true;
}

bool Soak::runCycle(const Cycle &c)
{
    ++m_cycle;
    m_condition = c.condition;
    ++m_byCondition[c.condition];
    if (!prepare(c))
        return false;
    auto silenced = std::make_shared<std::atomic<bool>>(false);
    auto rng = std::make_shared<std::mt19937>(c.hookSeed);
    m_rig->sim().script(
        [c, silenced, rng](const Message &m) { return answer(c, m, *rng, *silenced); });
    std::optional<RefusedWrites> refused;
    if (c.condition == Condition::WriteFails)
        refused.emplace(refusedSize(c), EPERM);

    const QTextBlock before
        = m_rig->child<QPlainTextEdit>("plainTextEditSend")->document()->lastBlock();
    // A box would stop the run before it starts, and the soak with it.
    const auto box = ModalAnswer::closeMessageBox();
    m_rig->click(c.factoryReset ? "pushButtonReset" : "pushButtonSend");
    const bool ended = waitForEnd(c, *silenced);
    refused.reset();
    const QStringList sendLines = linesFrom(before);
    if (box->answered()) {
        problem("a box came up: \"" + box->text().toStdString() + "\"");
        return false;
    }
    if (!ended) {
        problem("the run did not end within its bound; Action line: \""
                + m_rig->child<QLabel>("label_Action")->text().toStdString() + "\"");
        return false;
    }
    check(c, sendLines);
    if (c.condition == Condition::SilentThenLost)
        plugInNewLine();
    // A refused write leaves the port open; Close Port and Open Port again, as
    // the README says.
    if (c.condition == Condition::WriteFails)
        m_rig->click("pushButtonOpen");
    return true;
}

bool Soak::waitForEnd(const Cycle &c, std::atomic<bool> &silenced)
{
    const auto pauses = (1s + 300ms * c.blocks) / kPauseDivisor;
    const int boundMs = int(std::chrono::milliseconds(pauses + kRunSlack).count());
    const auto ended = [this, &c] {
        return m_rig->buttonsEnabled(true)
            && (c.condition != Condition::SilentThenLost || !portOpen());
    };
    if (c.condition == Condition::SilentThenLost) {
        if (!QTest::qWaitFor([&] { return silenced || ended(); }, boundMs))
            return false;
        QTest::qWait(int(c.silence.count()));
        m_rig->sim().unplug();
        return m_rig->waitWhileMoving(ended, int(kLostLineBound.count() * 1000));
    }
    return m_rig->waitWhileMoving(ended, boundMs);
}

void Soak::check(const Cycle &c, const QStringList &sendLines)
{
    const BootSim &sim = m_rig->sim();
    const bool completed = sendLines.contains(kCompleted);
    const bool held = c.factoryReset ? chipAcknowledgedReset(sim) : chipHoldsImage(sim, c.image);
    const QString action = m_rig->child<QLabel>("label_Action")->text();
    const QString expected = expectedEnd(c);
    m_completed += completed;
    if (completed && !held) {
        ++m_falseCompletions;
        problem("\"Flashing completed.\" but the chip "
                + std::string(c.factoryReset ? "did not acknowledge the reset"
                                             : "does not hold the image"));
    }
    if (expected.isEmpty() && !(completed && held)) {
        ++(c.factoryReset ? m_resetsLost : m_imagesLost);
        problem("ended with \"" + action.toStdString() + "\" instead of completing");
    } else if (!expected.isEmpty()) {
        ++m_endedBy[causeOf(action)];
        if (action != expected || sendLines.count(expected) != 1)
            problem("ended with \"" + action.toStdString() + "\", not once with \""
                    + expected.toStdString() + "\"");
    }
    if (c.condition == Condition::StaleAck && !sendLines.contains(kIgnoredStale))
        problem("the stale acknowledgement was not reported as ignored");
    if (!m_rig->buttonsEnabled(true))
        problem("the buttons did not come back");
    if (!sim.errors().empty())
        problem("simulator: " + sim.errors().front());
}

void Soak::problem(const std::string &text)
{
    m_result.problems.push_back("cycle " + std::to_string(m_cycle) + " ("
                                + conditionName(m_condition) + "): " + text);
}

// The adapter back, under the name it had.
void Soak::plugInNewLine()
{
    auto pty = std::make_unique<PtyPair>();
    QFile::remove(m_port);
    QFile::link(QString::fromStdString(pty->slaveName()), m_port);
    m_rig->replaceLine(std::move(pty));
}

Snapshot Soak::snapshot()
{
    if (!openPort())
        problem("the port did not open");
    QTest::qWait(kSettleMs);
    // Qt's pool ends its idle threads, each with a descriptor of its own,
    // after a time of its own; ended now, what is left is what the runs left.
    QThreadPool::globalInstance()->waitForDone(kSettleMs);
    const auto lines = [this](const char *log) {
        return long(m_rig->child<QPlainTextEdit>(log)->document()->blockCount());
    };
    return { openDescriptors(), settledThreads(), statusKb("VmRSS"),
             lines("plainTextEditSend") + lines("plainTextEditReceive") };
}

SoakResult Soak::run()
{
    Snapshot baseline;
    for (int n = 1; n <= m_options.cycles; ++n) {
        if (!runCycle(draw()))
            break;
        ++m_result.cyclesRun;
        if (n == kSoakBaselineCycles)
            baseline = snapshot();
    }
    const Snapshot end = snapshot();
    if (m_result.cyclesRun > kSoakBaselineCycles)
        m_result.figures = figures(baseline, end);
    else
        m_result.figures = figures(end, end);
    return std::move(m_result);
}

std::vector<SoakFigure> Soak::figures(const Snapshot &baseline, const Snapshot &end) const
{
    std::vector<SoakFigure> out;
    out.push_back({ "cycles run",
                    std::to_string(m_result.cyclesRun) + " of " + std::to_string(m_options.cycles),
                    "all", m_result.cyclesRun == m_options.cycles });
    for (const Condition condition : kConditions) {
        const auto found = m_byCondition.find(condition);
        out.push_back(noted(std::string("  ") + conditionName(condition),
                            std::to_string(found == m_byCondition.end() ? 0 : found->second)));
    }
    out.push_back(noted("runs completed", std::to_string(m_completed)));
    for (const auto &[cause, count] : m_endedBy)
        out.push_back(noted("runs ended: " + cause, std::to_string(count)));
    const auto none = [](const std::string &name, int count) {
        return SoakFigure { name, std::to_string(count), "0", count == 0 };
    };
    out.push_back(none("images lost", m_imagesLost));
    out.push_back(none("factory resets lost", m_resetsLost));
    out.push_back(none("false completions", m_falseCompletions));
    out.push_back(none("problems found", int(m_result.problems.size())));
    out.push_back(noted("longest GUI-thread stall (a tick every 50 ms late by)",
                        std::to_string((m_heartbeat.longestGap() - kHeartbeatPeriod).count() / 1000)
                            + " ms"));
    const std::string since = " since cycle " + std::to_string(kSoakBaselineCycles);
    const int descriptors = end.descriptors - baseline.descriptors;
    const int threads = end.threads - baseline.threads;
    out.push_back({ "open descriptors" + since,
                    std::to_string(baseline.descriptors) + " -> " + std::to_string(end.descriptors)
                        + " (" + signedText(descriptors) + ")",
                    "+0", descriptors <= 0 });
    out.push_back({ "threads" + since,
                    std::to_string(baseline.threads) + " -> " + std::to_string(end.threads) + " ("
                        + signedText(threads) + ")",
                    "+0", threads <= 0 });
    const long rss = end.rssKb - baseline.rssKb;
    const long lines = std::max(0L, end.logLines - baseline.logLines);
    const long allowed = lines * kLogLineBytes / 1024 + kHeapSlackKb;
    out.push_back({ "VmRSS" + since,
                    std::to_string(baseline.rssKb) + " -> " + std::to_string(end.rssKb) + " kB ("
                        + signedText(rss) + "), logs " + signedText(lines) + " lines",
                    kResidentMemoryTells ? "<= +" + std::to_string(allowed) + " kB" : "",
                    !kResidentMemoryTells || rss <= allowed });
    return out;
}

} // namespace

std::uint64_t newSoakSeed()
{
    std::random_device device;
    return (std::uint64_t(device()) << 32) | device();
}

SoakResult runSoak(const SoakOptions &options)
{
    Soak soak(options);
    return soak.run();
}
