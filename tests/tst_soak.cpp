#include "soak.h"

#include <QTest>

namespace {

constexpr int kCycles = 30;

// KESTRANE_SOAK_SEED repeats a run; without it every run draws anew.
std::uint64_t seed()
{
    bool given = false;
    const std::uint64_t value = qEnvironmentVariable("KESTRANE_SOAK_SEED").toULongLong(&given);
    return given ? value : newSoakSeed();
}

} // namespace

class tst_Soak : public QObject
{
    Q_OBJECT

private slots:
    void holdsUpRunAfterRunWithFaultsMixedIn();
};

// Every condition comes up three times; the last ten cycles, one of each,
// are those that must leave nothing behind.
void tst_Soak::holdsUpRunAfterRunWithFaultsMixedIn()
{
    const std::uint64_t drawn = seed();
    qInfo("seed %llu: KESTRANE_SOAK_SEED=%llu repeats this run", qulonglong(drawn),
          qulonglong(drawn));
    const SoakResult result = runSoak({ kCycles, drawn });
    for (const std::string &problem : result.problems)
        qWarning("%s", problem.c_str());
    for (const SoakFigure &figure : result.figures)
        qInfo("%s: %s%s", figure.name.c_str(), figure.value.c_str(),
              figure.goal.empty() ? ""
                                  : qPrintable(QString(" (goal %1)").arg(figure.goal.c_str())));
    for (const SoakFigure &figure : result.figures)
        QVERIFY2(figure.met, (figure.name + ": " + figure.value + ", goal " + figure.goal).c_str());
}

QTEST_MAIN(tst_Soak)
#include "tst_soak.moc"
