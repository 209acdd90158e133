/*
 * Checks the window's state right after a lost line, then watches one second for stray output and
 * CPU use.
 */
#include "lostline.h"

#include "cputime.h"
#include "flashstate.h"
#include "windowrig.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>

void checkLostLineEndedTheRun(const WindowRig &rig, std::chrono::milliseconds quietCpu)
{
    const QStringList lines = rig.sendLinesAfterOpen();
    QCOMPARE(lines.count(kLineLost), 1);
    // The count above guarantees an index, and comparing the whole tail makes any further line
    // after the closing fail.
    QCOMPARE(lines.mid(lines.indexOf(kLineLost)), (QStringList { kLineLost, "Port closed..." }));
    QCOMPARE(rig.child<QLabel>("label_Action")->text(), kLineLost);
    QCOMPARE(rig.child<QPushButton>("pushButtonOpen")->text(), QString("Open Port"));
    QVERIFY(rig.buttonsEnabled(true));
    QVERIFY(!buffer.held());
    QVERIFY(!lastpack);
    QVERIFY(!reset);

    const auto before = processCpuTime();
    // qWait() keeps processing events, so a late log line would arrive and fail the comparison
    // with lines below.
    QTest::qWait(1000);
    const auto used = processCpuTime() - before;
    qInfo("%.1f ms of CPU in the second after the lost line", double(used.count()));
    QVERIFY2(used < quietCpu, qPrintable(QString("%1 ms of CPU").arg(double(used.count()))));
    QCOMPARE(rig.sendLinesAfterOpen(), lines);
    QVERIFY(rig.buttonsEnabled(true));
}
