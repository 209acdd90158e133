#include "chipmodel.h"
#include "wholeruns.h"

#include <QTest>

#include <cstdlib>
#include <optional>
#include <random>

namespace {

// Enough sessions, of one to three runs each, to meet every kind of answer
// the chip model has many times over, in well under a minute.
constexpr int kSessions = 60;

std::uint64_t nextSeed(std::uint64_t seed)
{
    // splitmix64: sessions whose seeds differ in one bit still differ throughout.
    std::uint64_t z = seed + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

std::uint64_t firstSeed()
{
    if (const char *given = std::getenv("KESTRANE_RUNS_SEED"))
        return std::strtoull(given, nullptr, 0);
    std::random_device device;
    return (std::uint64_t(device()) << 32) | device();
}

int sessionCount()
{
    const char *given = std::getenv("KESTRANE_RUNS_COUNT");
    return given ? std::max(1, std::atoi(given)) : kSessions;
}

} // namespace

class tst_WholeRuns : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void sessionsKeepTheProtocol();

private:
    std::optional<ShortPauses> pauses;
};

void tst_WholeRuns::initTestCase() { pauses.emplace(); }

void tst_WholeRuns::cleanupTestCase() { pauses.reset(); }

// Each session's seed is printed with a failure; KESTRANE_RUNS_SEED=<it>
// KESTRANE_RUNS_COUNT=1 plays that session again.
void tst_WholeRuns::sessionsKeepTheProtocol()
{
    std::uint64_t seed = firstSeed();
    const int sessions = sessionCount();
    qInfo("whole runs: KESTRANE_RUNS_SEED=%llu, %d sessions", static_cast<unsigned long long>(seed),
          sessions);
    int runs = 0, completed = 0, leftEarly = 0, closedInRun = 0, stalls = 0;
    QStringList failures;
    QString firstFailure;
    for (int n = 0; n < sessions; ++n, seed = nextSeed(seed)) {
        SeededChoices driver(seed);
        SeededChoices chip(nextSeed(~seed));
        const SessionResult result = runSession(driver, chip);
        QVERIFY2(result.problem.empty(), result.problem.c_str());
        runs += result.runs;
        completed += result.completed;
        leftEarly += result.leftEarly;
        closedInRun += result.closedInRun;
        stalls += result.stalls;
        if (result.verdict.ok())
            continue;
        failures << QString::number(seed);
        if (firstFailure.isEmpty()) {
            firstFailure = QString("session seed %1:\n").arg(seed);
            for (const std::string &v : result.verdict.violations)
                firstFailure += "  " + QString::fromStdString(v) + "\n";
            firstFailure += QString::fromStdString(result.verdict.timeline);
        }
    }
    qInfo("whole runs: %d runs, %d completed, %d left early, %d sessions closed in a run, %d "
          "stalls answered",
          runs, completed, leftEarly, closedInRun, stalls);
    if (!failures.isEmpty())
        qWarning("%s", qPrintable(firstFailure));
    QVERIFY2(failures.isEmpty(),
             qPrintable(QString("%1 of %2 sessions broke the protocol; their seeds: %3")
                            .arg(failures.size())
                            .arg(sessions)
                            .arg(failures.join(' '))));
}

QTEST_MAIN(tst_WholeRuns)
#include "tst_wholeruns.moc"
