#include "soak.h"

#include "dialogs.h"
#include "flashstate.h"
#include "heartbeat.h"
#include "lostline.h"
#include "pause.h"
#include "refusedwrites.h"
#include "seamhook.h"
#include "soakchip.h"
#include "soakcycle.h"
#include "soakgrowth.h"
#include "windowrig.h"

#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>

#include <atomic>
#include <cerrno>
#include <climits>
#include <map>
#include <memory>
#include <optional>
#include <random>

using namespace std::chrono_literals;
using Bytes = BootSim::Bytes;
using Message = BootSim::Message;

namespace {

// The simulator needs no pacing: a pause this many times shorter keeps the
// order of everything on the line and lets the runs, not the pauses, fill
// the soak.
constexpr unsigned int kPauseDivisor = 20;

bool shortPause(CSerialPort &port, unsigned int microseconds)
{
    return SeamHook<PauseCall>::original()(port, microseconds / kPauseDivisor);
}

// Beyond the shortened pauses of the largest image, for the run to end.
constexpr auto kRunSlack = 3s;
// The line lost, the run ends in this, as it does for a technician.
constexpr auto kLostLineBound = 2s;
// Seldom, so that the probe costs little; how late a tick comes is how long
// the GUI thread kept an event waiting.
constexpr auto kHeartbeatPeriod = 50ms;
// Far more lines than one run writes to the Send log (about one a block): a
// log with less room left is cleared first, so that the run's lines are all
// still there when they are read.
constexpr int kSendLogRoom = 1000;

const char kSendLog[] = "plainTextEditSend";
const char kReceiveLog[] = "plainTextEditReceive";
const QString kCompleted("Flashing completed.");
const QString kIgnoredStale("Ignored ACK (33): no firmware block to send");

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

// Lines the log may still take before it drops its oldest; 0 means no limit.
int roomLeft(const QPlainTextEdit *log)
{
    const int most = log->maximumBlockCount();
    return most > 0 ? most - log->document()->blockCount() : INT_MAX;
}

SoakFigure noted(std::string name, std::string value)
{
    return { std::move(name), std::move(value), {}, true };
}

class Soak
{
public:
    explicit Soak(const SoakOptions &options);
    SoakResult run();

private:
    bool prepare(const Cycle &c);
    bool portOpen() const;
    bool openPort();
    QPlainTextEdit *log(const char *name) const { return m_rig->child<QPlainTextEdit>(name); }
    void clearLogs();
    void loadImage(const Bytes &image);
    bool runCycle(const Cycle &c);
    bool waitForEnd(const Cycle &c, std::atomic<bool> &silenced);
    void check(const Cycle &c, const QStringList &sendLines);
    void problem(const std::string &text);
    void plugInNewLine();
    Snapshot snapshot();
    std::vector<SoakFigure> figures(const Snapshot &baseline, const Snapshot &end) const;

    SoakOptions m_options;
    CycleDraw m_draw;
    QTemporaryDir m_dir;
    QString m_port;
    std::unique_ptr<WindowRig> m_rig;
    const SeamHook<PauseCall> m_pauses { pauseCall, shortPause };
    Heartbeat m_heartbeat { kHeartbeatPeriod, {} };
    Bytes m_loaded;
    int m_files = 0;
    int m_cycle = 0;
    Condition m_condition = Condition::Clean;

    SoakResult m_result;
    std::map<Condition, int> m_byCondition;
    std::map<std::string, int> m_endedBy;
    int m_completed = 0;
    int m_clears = 0;
    int m_imagesLost = 0;
    int m_resetsLost = 0;
    int m_falseCompletions = 0;
};

Soak::Soak(const SoakOptions &options) : m_options(options), m_draw(options.seed)
{
    m_port = m_dir.filePath("ttyKZ73");
    auto pty = std::make_unique<PtyPair>();
    QFile::link(QString::fromStdString(pty->slaveName()), m_port);
    m_rig = std::make_unique<WindowRig>(m_port, std::move(pty));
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

void Soak::clearLogs()
{
    m_rig->click("pushButtonClear");
    ++m_clears;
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
// image loaded, room in the Send log; false when the port did not open.
bool Soak::prepare(const Cycle &c)
{
    if (c.clearFirst || roomLeft(log(kSendLog)) < kSendLogRoom)
        clearLogs();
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

    const QTextBlock before = log(kSendLog)->document()->lastBlock();
    // A box would stop the run before it starts, and the soak with it.
    const auto box = ModalAnswer::closeMessageBox();
    m_rig->click(c.factoryReset ? "pushButtonReset" : "pushButtonSend");
    const bool ended = waitForEnd(c, *silenced);
    refused.reset();
    if (box->answered()) {
        problem("a box came up: \"" + box->text().toStdString() + "\"");
        return false;
    }
    if (!ended) {
        problem("the run did not end within its bound; Action line: \""
                + m_rig->child<QLabel>("label_Action")->text().toStdString() + "\"");
        return false;
    }
    if (roomLeft(log(kSendLog)) > 0)
        check(c, linesFrom(before));
    else
        problem("the Send log filled up during the run: its lines cannot be read");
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
    const bool done = c.factoryReset ? chipAcknowledgedReset(sim) : chipTookImage(sim, c.image);
    const QString action = m_rig->child<QLabel>("label_Action")->text();
    const QString expected = expectedEnd(c);
    m_completed += completed;
    if (completed && !done) {
        ++m_falseCompletions;
        problem("\"Flashing completed.\" but the chip "
                + std::string(c.factoryReset ? "did not acknowledge the reset"
                                             : "did not acknowledge the image"));
    }
    if (expected.isEmpty() && !(completed && done)) {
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

// The port open and the logs cleared, as at every snapshot.
Snapshot Soak::snapshot()
{
    if (!openPort())
        problem("the port did not open");
    clearLogs();
    const long lines
        = log(kSendLog)->document()->blockCount() + log(kReceiveLog)->document()->blockCount();
    return takeSnapshot(m_cycle, lines);
}

SoakResult Soak::run()
{
    Snapshot baseline;
    for (int n = 1; n <= m_options.cycles; ++n) {
        if (!runCycle(m_draw.next(m_loaded)))
            break;
        ++m_result.cyclesRun;
        if (n == kSoakBaselineCycles)
            baseline = snapshot();
    }
    m_result.figures = figures(baseline, snapshot());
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
    out.push_back(noted("logs cleared (Clear)", std::to_string(m_clears)));
    const std::vector<SoakFigure> growth = growthFigures(baseline, end);
    out.insert(out.end(), growth.begin(), growth.end());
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
