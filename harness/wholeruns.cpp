#include "wholeruns.h"

#include "dialogs.h"
#include "windowrig.h"

#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>

#include <memory>

using namespace std::chrono_literals;

namespace {

using Clock = ChipModel::Clock;

// Longer than the program is ever quiet on its own once its pauses are
// shortened (the ready's 100 ms and the 150 ms wait for a cut reply): the
// chip has stopped answering.
constexpr auto kStalled = 300ms;
constexpr int kMostStalls = 3;
// Bounds every wait for a run: far beyond its shortened pauses and stalls.
constexpr int kRunBoundMs = 6000;
constexpr int kOpenBoundMs = 2000;
// For the bytes of a write that began before the close to reach the chip.
constexpr int kAfterCloseMs = 60;
constexpr unsigned kMaxBlocks = 4;
constexpr unsigned kMostCloseDelayMs = 120;

bool shortPause(CSerialPort &port, unsigned int microseconds)
{
    return SeamHook<PauseCall>::original()(port, microseconds / ShortPauses::kDivisor);
}

std::vector<std::string> linesFrom(const QPlainTextEdit *log, int first)
{
    std::vector<std::string> lines;
    for (QTextBlock b = log->document()->findBlockByNumber(first); b.isValid(); b = b.next())
        lines.push_back(b.text().toStdString());
    return lines;
}

class Bench
{
public:
    Bench(Choices &driver, Choices &chip);
    SessionResult play();

private:
    bool openPort();
    bool playRun();
    void closeWindow();
    void closePort();
    void noteLines();
    int sendLineCount() const
    {
        return m_rig.child<QPlainTextEdit>("plainTextEditSend")->blockCount();
    }

    Choices &m_d;
    oracle::Session m_s;
    PtyPair m_line;
    WindowRig m_rig;
    ChipModel m_chip;
    SessionResult m_result;
    int m_runFirstLine = 0;
    bool m_closed = false;
};

// The rig's own simulator gets a line of its own that nobody uses: the chip
// model is the only far end of the window's port.
Bench::Bench(Choices &driver, Choices &chip)
    : m_d(driver), m_rig(QString::fromStdString(m_line.slaveName()), std::make_unique<PtyPair>()),
      m_chip(m_line, chip)
{
    m_s.start = Clock::now();
}

bool Bench::openPort()
{
    const auto box = ModalAnswer::closeMessageBox();
    m_rig.click("pushButtonOpen");
    if (box->answered()) {
        m_result.problem = "the port did not open: " + box->text().toStdString();
        return false;
    }
    if (!QTest::qWaitFor([this] { return m_chip.messageCount() > 0; }, kOpenBoundMs)) {
        m_result.problem = "no firmware-information request after Open Port";
        return false;
    }
    return true;
}

void Bench::noteLines()
{
    if (m_s.runs.empty())
        return;
    m_s.runs.back().sendLines
        = linesFrom(m_rig.child<QPlainTextEdit>("plainTextEditSend"), m_runFirstLine);
}

void Bench::closeWindow()
{
    // What the window showed up to the close; queued lines die with it.
    QCoreApplication::processEvents();
    noteLines();
    m_s.closeBegan = Clock::now();
    m_rig.closeWindow();
    m_closed = true;
}

void Bench::closePort()
{
    m_s.closeBegan = Clock::now();
    m_rig.click("pushButtonOpen");
    QTest::qWait(kAfterCloseMs);
    noteLines();
    m_closed = true;
}

// False once the window is closed.
bool Bench::playRun()
{
    if (m_d.chance(30))
        QTest::qWait(int(m_d.below(30)));
    oracle::Run run;
    run.factoryReset = m_d.chance(35);
    const std::size_t closeAfterWrites = m_d.chance(20) ? 1 + m_d.below(4) : 0;
    const int closeDelayMs = int(m_d.below(kMostCloseDelayMs + 1));
    m_runFirstLine = sendLineCount();
    const std::size_t writesBefore = m_chip.writeCount();
    run.clicked = Clock::now();
    m_s.runs.push_back(run);
    ++m_result.runs;
    const auto box = ModalAnswer::closeMessageBox();
    m_rig.click(run.factoryReset ? "pushButtonReset" : "pushButtonSend");
    for (int stalls = 0;; ++stalls) {
        bool closeNow = false;
        const bool moved = QTest::qWaitFor(
            [&] {
                closeNow
                    = closeAfterWrites && m_chip.writeCount() >= writesBefore + closeAfterWrites;
                return closeNow || m_rig.buttonsEnabled(true)
                    || Clock::now() - m_chip.lastActivity() > kStalled;
            },
            kRunBoundMs);
        if (box->answered()) {
            m_result.problem = "a box came up: " + box->text().toStdString();
            closeWindow();
            return false;
        }
        if (closeNow) {
            QTest::qWait(closeDelayMs);
            m_result.closedInRun = !m_rig.buttonsEnabled(true);
            closeWindow();
            return false;
        }
        if (m_rig.buttonsEnabled(true)) {
            QCoreApplication::processEvents();
            noteLines();
            return true;
        }
        ++m_result.stalls;
        if (!moved || stalls == kMostStalls) {
            m_result.closedInRun = true;
            closeWindow();
            return false;
        }
        switch (m_d.below(4)) {
        case 0:
            m_chip.answerLastAgain();
            break;
        case 1:
            m_chip.send(ChipModel::reply(0x35), "test: a late 35");
            break;
        case 2:
            m_chip.send(ChipModel::reply(std::uint8_t(0x32 + m_d.below(5))), "test: a late reply");
            break;
        default:
            m_result.closedInRun = true;
            closeWindow();
            return false;
        }
    }
}

SessionResult Bench::play()
{
    const std::size_t blocks = 1 + m_d.below(kMaxBlocks);
    const std::size_t size = (blocks - 1) * 256 + 1 + m_d.below(256);
    m_s.image = WindowRig::patternImage(size);
    const auto salt = std::uint8_t(m_d.below(256));
    for (std::uint8_t &b : m_s.image)
        b ^= salt;
    m_rig.chooseImage(m_rig.writeImage(m_s.image));

    if (openPort()) {
        const unsigned runs = 1 + m_d.below(3);
        for (unsigned r = 0; r < runs && playRun(); ++r) { }
        if (!m_closed) {
            // Now and then long enough for anything the chip still said to be
            // answered, or not, before the close.
            const auto answered
                = [this] { return Clock::now() - m_chip.lastActivity() > oracle::kAnswerWithin; };
            if (m_d.chance(40) && !QTest::qWaitFor(answered, kRunBoundMs))
                m_result.problem = "the line never fell quiet after the runs";
            if (m_d.chance(50))
                closePort();
            else
                closeWindow();
        }
    }
    QTest::qWait(kAfterCloseMs);
    m_chip.stop();
    m_s.chip = m_chip.record();
    m_s.end = Clock::now();
    for (const oracle::Run &run : m_s.runs) {
        for (const std::string &line : run.sendLines) {
            m_result.completed += line == "Flashing completed.";
            m_result.leftEarly += line.rfind("Chip left boot mode early", 0) == 0;
        }
    }
    m_result.verdict = oracle::judge(m_s);
    return m_result;
}

} // namespace

ShortPauses::ShortPauses() : m_hook(pauseCall, shortPause) { }

SessionResult runSession(Choices &driver, Choices &chip)
{
    Bench bench(driver, chip);
    return bench.play();
}
