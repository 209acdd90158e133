/*
 * Runs the flasher's main window under QtTest and checks what a user, or a screen reader, gets
 * from it: the form, the two logs, the progress bar, the Clear button and the about boxes. A fresh
 * window is built before each test row and destroyed after it, so rows share no widgets. Text for
 * the Receive log goes in through the window's own signal, mostly from a second thread, and shows
 * up later, so those tests run the event loop until it appears. The block counters behind the
 * progress bar live outside the window and are set back separately.
 */
#include "dialogs.h"
#include "findchild.h"
#include "flashstate.h"
#include "mainwindow.h"

#include <QAccessible>
#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMetaMethod>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QToolBar>

#include <memory>
#include <thread>

namespace {

// The README's figures: the logs keep this many of their latest lines.
constexpr int kReceiveLogLines = 10000;
// Both limits have to match what the window sets on its logs, as the tests fill a log to exactly
// this count and then go past it.
constexpr int kSendLogLines = 100000;
// Far more than laying out a full log takes on a loaded machine.
constexpr int kLogTimeoutMs = 10000;

// The number makes each line unique, so a test can tell which lines a log kept and in what order.
QString chipLine(int n) { return QString("line %1 T 21.5 C").arg(n); }

QStringList chipLines(int from, int to)
{
    QStringList lines;
    for (int n = from; n < to; ++n)
        lines << chipLine(n);
    return lines;
}

} // namespace

// QtTest runs the private slots in the order declared. A slot ending in _data fills the table for
// the slot of the same name, which then runs once per row, with init() and cleanup() around each
// row.
class tst_Window : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void startsWithTitleButtonsAndDefaults();
    void buildsTheFormTree_data();
    void buildsTheFormTree();
    void startsWithCaptionsAndReadOnlyLogs();
    void exposesSignalAndNineSlotsInOrder();
    void receivesTextsFromAnotherThreadInOrder();
    void keepsTheNewestLinesUpToTheLimit_data();
    void keepsTheNewestLinesUpToTheLimit();
    void showsEveryLineThatComesBetweenRefreshes_data();
    void showsEveryLineThatComesBetweenRefreshes();
    void updatesProgressFromCurrentBlock_data();
    void updatesProgressFromCurrentBlock();
    void clearResetsLogsBarAndCaptionsOnly();
    void clearForgetsTextsNotYetShown();
    void showsAboutBoxes_data();
    void showsAboutBoxes();
    void helpMenuListsAboutThenAboutQt();
    void labelsSettingsBoxesForScreenReaders_data();
    void labelsSettingsBoxesForScreenReaders();
    void namesProgressBarForScreenReaders();

private:
    // Emits texts from..to-1 on a thread of its own, as the reading thread
    // does, then waits for the last of them to show.
    bool receive(int from, int to);
    // Puts lines from..to-1 into the log: the Receive log's through receive(),
    // the Send log's as the program writes its steps there.
    bool append(const QString &log, int from, int to);

    // The widget belongs to the window, so a pointer obtained here is dead once cleanup() has
    // reset the window. Tests fetch it anew rather than keep it in a field.
    template<typename T> T *child(const char *name) const
    {
        return findChildOrDie<T>(window.get(), name);
    }

    // Null outside a running test: init() fills it and cleanup() empties it.
    std::unique_ptr<MainWindow> window;
};

void tst_Window::init()
{
    window = std::make_unique<MainWindow>();
    window->show();
    // A window may take a moment to appear after show(). A failure here makes QtTest skip the test
    // function, so no test runs against a window that is not on screen.
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
}

void tst_Window::cleanup()
{
    // Has to come before the reset, while the main window is still there to be named as the one
    // window allowed. A dialog left open by a test fails that test rather than the next.
    QVERIFY(onlyTheseWindowsVisible({ window.get() }));
    window.reset();
    // These counters outlive the window. Without this, a test that sets them would change the
    // progress shown in the tests after it.
    fullpacketUi = 0;
    currentpacket = 1;
}

void tst_Window::startsWithTitleButtonsAndDefaults()
{
    QCOMPARE(window->windowTitle(), QString("Kestrane Flasher 1.0 for KZ73c"));
    QCOMPARE(child<QPushButton>("pushButtonOpen")->text(), QString("Open Port"));

    // Text and index are both checked for the preselected entries: an entry inserted above the
    // default would keep the text but move the index. For the baud rate, index 11 is the last of
    // the 12 entries.
    auto *baud = child<QComboBox>("comboBoxBaudrate");
    QCOMPARE(baud->currentText(), QString("115200"));
    QCOMPARE(baud->currentIndex(), 11);
    auto *dataBits = child<QComboBox>("comboBoxDataBit");
    QCOMPARE(dataBits->currentText(), QString("8"));
    QCOMPARE(dataBits->currentIndex(), 3);
    QCOMPARE(child<QComboBox>("comboBoxParity")->currentText(), QString("None"));
    QCOMPARE(child<QComboBox>("comboBoxStopBit")->currentText(), QString("1"));

    QCOMPARE(baud->count(), 12);
    QCOMPARE(baud->itemText(6), QString("14400"));
    QCOMPARE(child<QComboBox>("comboBoxParity")->itemText(3), QString("Mark"));
    QCOMPARE(child<QComboBox>("comboBoxStopBit")->itemText(1), QString("1.5"));

    QVERIFY(!child<QPushButton>("pushButtonSend")->isEnabled());
    for (const char *name :
         { "pushButtonLoadFirmware", "pushButtonReset", "pushButtonOpen", "pushButtonClear" })
        QVERIFY2(child<QPushButton>(name)->isEnabled(), name);

    // The size equals the minimum, so the window opens as small as it can be made.
    QCOMPARE(window->size(), QSize(750, 690));
    QCOMPARE(window->minimumSize(), QSize(750, 690));
}

// Each row ties an object name to its exact class and its direct parent. The names matter beyond
// this table, since other tests look up widgets by them.
void tst_Window::buildsTheFormTree_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("className");
    QTest::addColumn<QString>("parentName");

    const char *rows[][3] = {
        { "actionAbout", "QAction", "MainWindow" },
        { "actionAbout_Qt", "QAction", "MainWindow" },
        { "centralWidget", "QWidget", "MainWindow" },
        { "groupBox_3", "QGroupBox", "centralWidget" },
        { "plainTextEditSend", "QPlainTextEdit", "groupBox_3" },
        { "groupBox_4", "QGroupBox", "centralWidget" },
        { "plainTextEditReceive", "QPlainTextEdit", "groupBox_4" },
        { "pushButtonClear", "QPushButton", "groupBox_4" },
        { "progressBar", "QProgressBar", "groupBox_4" },
        { "groupBox_2", "QGroupBox", "centralWidget" },
        { "groupBox", "QGroupBox", "groupBox_2" },
        { "comboBoxPortName", "QComboBox", "groupBox" },
        { "comboBoxBaudrate", "QComboBox", "groupBox" },
        { "comboBoxParity", "QComboBox", "groupBox" },
        { "comboBoxDataBit", "QComboBox", "groupBox" },
        { "comboBoxStopBit", "QComboBox", "groupBox" },
        { "pushButtonOpen", "QPushButton", "groupBox" },
        { "label_FileSize", "QLabel", "groupBox" },
        { "label_TotalBlocks", "QLabel", "groupBox" },
        { "label_CurrenBlock", "QLabel", "groupBox" },
        { "label_Action", "QLabel", "groupBox" },
        { "label", "QLabel", "groupBox" },
        { "pushButtonLoadFirmware", "QPushButton", "groupBox" },
        { "labelFirmware_1", "QLabel", "groupBox" },
        { "pushButtonSend", "QPushButton", "groupBox" },
        { "pushButtonReset", "QPushButton", "groupBox" },
        { "menuBar", "QMenuBar", "MainWindow" },
        { "menuHelp", "QMenu", "menuBar" },
        { "mainToolBar", "QToolBar", "MainWindow" },
        { "statusBar", "QStatusBar", "MainWindow" },
    };
    // QtTest turns a const char * into a QString when streaming it into a row, which is why the
    // columns are declared as QString. The object name doubles as the row's name in the report.
    for (const auto &row : rows)
        QTest::newRow(row[0]) << row[0] << row[1] << row[2];
}

void tst_Window::buildsTheFormTree()
{
    QFETCH(QString, name);
    QFETCH(QString, className);
    QFETCH(QString, parentName);

    // Searched for as a plain QObject, so that a widget of the wrong type is still found and
    // reported by the class check instead of as missing.
    QObject *object = window->findChild<QObject *>(name);
    QVERIFY(object);
    // className() gives the most derived class known to the meta-object system, so replacing a
    // widget with a Q_OBJECT subclass fails here even though casts would still work.
    QCOMPARE(QString(object->metaObject()->className()), className);
    QCOMPARE(object->parent()->objectName(), parentName);
}

void tst_Window::startsWithCaptionsAndReadOnlyLogs()
{
    QCOMPARE(child<QLabel>("label_FileSize")->text(), QString("File size:"));
    QCOMPARE(child<QLabel>("label_TotalBlocks")->text(), QString("Total memory blocks:"));
    QCOMPARE(child<QLabel>("label_CurrenBlock")->text(), QString("Current memory block:"));
    QCOMPARE(child<QLabel>("label_Action")->text(), QString("Action:"));
    auto *firmware = child<QLabel>("labelFirmware_1");
    QCOMPARE(firmware->text(), QString("No file loaded"));
    QVERIFY(firmware->font().bold());
    QCOMPARE(child<QProgressBar>("progressBar")->value(), 0);

    // Both logs have to look and behave alike, so one loop checks them; passing the name to
    // QVERIFY2 tells which of the two failed.
    for (const char *name : { "plainTextEditSend", "plainTextEditReceive" }) {
        auto *log = child<QPlainTextEdit>(name);
        QVERIFY2(log->isReadOnly(), name);
        QVERIFY2(!log->acceptDrops(), name);
        QCOMPARE(log->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        QCOMPARE(log->styleSheet(),
                 QString("QPlainTextEdit {background-color: darkgrey; color: white;}"));
        QVERIFY2(!log->backgroundVisible(), name);
        QVERIFY2(log->toPlainText().isEmpty(), name);
    }
}

// Pins the signatures, kinds, access and order of the methods that MainWindow itself adds to its
// meta-object. Adding, removing, renaming or reordering a signal or slot there means changing this
// list too.
void tst_Window::exposesSignalAndNineSlotsInOrder()
{
    const QMetaObject *meta = window->metaObject();
    QCOMPARE(QString(meta->className()), QString("MainWindow"));
    // These are normalised signatures: a const QString & parameter is listed as QString, and
    // unsigned int as uint. The signal stands first because moc lists signals ahead of slots.
    const QList<QByteArray> expected = {
        "emitUpdateReceive(QString)",
        "onReadEvent(const char*,uint)",
        "OnUpdateReceive(QString)",
        "on_pushButtonOpen_clicked()",
        "on_pushButtonSend_clicked()",
        "on_pushButtonClear_clicked()",
        "on_pushButtonLoadFirmware_clicked()",
        "on_pushButtonReset_clicked()",
        "on_actionAbout_triggered()",
        "on_actionAbout_Qt_triggered()",
    };
    // methodOffset() skips what is inherited from the base classes. The count is compared before
    // the loop, so the indexes below stay within the methods of MainWindow.
    QCOMPARE(meta->methodCount() - meta->methodOffset(), int(expected.size()));
    for (int i = 0; i < expected.size(); ++i) {
        const QMetaMethod method = meta->method(meta->methodOffset() + i);
        QCOMPARE(method.methodSignature(), expected[i]);
        QCOMPARE(method.methodType(), i == 0 ? QMetaMethod::Signal : QMetaMethod::Slot);
        QCOMPARE(method.access(), i == 0 ? QMetaMethod::Public : QMetaMethod::Private);
    }
    // qt_metacast() returns null for a class name it does not know, so this holds only while the
    // window is declared as that listener as well.
    QVERIFY(window->qt_metacast("CSerialPortListener"));
}

void tst_Window::receivesTextsFromAnotherThreadInOrder()
{
    const QStringList texts = { "one", "two", "three", "four", "five" };
    // The lambda captures by reference, which is sound because the thread is joined before the
    // function goes on and its locals can go away.
    std::thread reader([&] {
        for (const QString &text : texts)
            emit window->emitUpdateReceive(text);
    });
    reader.join(); // the GUI thread was busy waiting: nothing has been shown yet
    auto *receive = child<QPlainTextEdit>("plainTextEditReceive");
    QVERIFY(receive->toPlainText().isEmpty());
    // QTRY_COMPARE runs the event loop between attempts, which lets the queued texts arrive.
    // Joining with newlines works because each text becomes a line of its own in the log.
    QTRY_COMPARE(receive->toPlainText(), texts.join('\n'));
}

// Needs a range that is not empty, as it waits for line to-1 to be the last in the log. The thread
// is joined first, so the whole range is queued before the GUI thread handles any of it.
bool tst_Window::receive(int from, int to)
{
    std::thread reader([&] {
        for (int n = from; n < to; ++n)
            emit window->emitUpdateReceive(chipLine(n));
    });
    reader.join();
    auto *receive = child<QPlainTextEdit>("plainTextEditReceive");
    // Looks at the last line rather than the whole text, which would be costly to rebuild at each
    // poll with thousands of lines. Line numbers do not repeat, so an earlier batch cannot end the
    // wait too soon.
    return QTest::qWaitFor(
        [&] { return receive->document()->lastBlock().text() == chipLine(to - 1); }, kLogTimeoutMs);
}

bool tst_Window::append(const QString &log, int from, int to)
{
    if (log == "plainTextEditReceive")
        return receive(from, to);
    auto *send = child<QPlainTextEdit>(qPrintable(log));
    // One call adds the whole batch, since appendPlainText() splits the text at newlines. It takes
    // effect at once, so no waiting is needed, unlike in receive().
    send->appendPlainText(chipLines(from, to).join('\n'));
    return send->document()->lastBlock().text() == chipLine(to - 1);
}

// The limit is reached in different ways on purpose: a single batch that is already too long, a
// full log that gets one line more, and a log filled in steps and then overrun by a large batch.
void tst_Window::keepsTheNewestLinesUpToTheLimit_data()
{
    QTest::addColumn<QString>("log");
    QTest::addColumn<int>("limit");
    QTest::addColumn<int>("beyond");
    QTest::addColumn<int>("batches");

    const QString receive = "plainTextEditReceive";
    QTest::newRow("Receive log full, nothing goes") << receive << kReceiveLogLines << 0 << 1;
    QTest::newRow("Receive log one past in the same refresh")
        << receive << kReceiveLogLines << 1 << 1;
    QTest::newRow("Receive log one past in a refresh of its own")
        << receive << kReceiveLogLines << 1 << 2;
    QTest::newRow("Receive log many past over several refreshes")
        << receive << kReceiveLogLines << 2500 << 5;
    const QString send = "plainTextEditSend";
    QTest::newRow("Send log full, nothing goes") << send << kSendLogLines << 0 << 1;
    QTest::newRow("Send log one past") << send << kSendLogLines << 1 << 2;
    QTest::newRow("Send log many past over several appends") << send << kSendLogLines << 2500 << 5;
}

// The first batches-1 batches fill the log exactly to its limit and the last one brings the lines
// beyond it. With a single batch, that one carries everything.
void tst_Window::keepsTheNewestLinesUpToTheLimit()
{
    QFETCH(QString, log);
    QFETCH(int, limit);
    QFETCH(int, beyond);
    QFETCH(int, batches);

    const int total = limit + beyond;
    // With limit 10000, beyond 2500 and 5 batches, the loop appends 0-2499, 2500-4999, 5000-7499
    // and 7500-9999, and the last call 10000-12499. With 1 batch the loop does not run, so its
    // division by batches-1 is never reached with zero.
    const int lastBatch = batches == 1 ? 0 : limit;
    for (int b = 0; b < batches - 1; ++b)
        QVERIFY(append(log, lastBatch * b / (batches - 1), lastBatch * (b + 1) / (batches - 1)));
    QVERIFY(append(log, lastBatch, total));

    const QStringList shown = child<QPlainTextEdit>(qPrintable(log))->toPlainText().split('\n');
    QCOMPARE(shown.size(), limit);
    QCOMPARE(shown, chipLines(beyond, total));
}

void tst_Window::showsEveryLineThatComesBetweenRefreshes_data()
{
    QTest::addColumn<int>("lines");
    QTest::addColumn<int>("bursts");

    QTest::newRow("one burst") << 300 << 1;
    QTest::newRow("bursts, each shown before the next") << 300 << 3;
}

// A line just shown puts the next refresh off, so each burst comes while one
// is due.
void tst_Window::showsEveryLineThatComesBetweenRefreshes()
{
    QFETCH(int, lines);
    QFETCH(int, bursts);

    QVERIFY(receive(0, 1));
    // With 300 lines in 3 bursts the ranges are 1-100, 101-200 and 201-300. Multiplying before
    // dividing makes neighbouring bursts meet without a gap or an overlap.
    for (int b = 0; b < bursts; ++b)
        QVERIFY(receive(1 + lines * b / bursts, 1 + lines * (b + 1) / bursts));
    QCOMPARE(child<QPlainTextEdit>("plainTextEditReceive")->toPlainText().split('\n'),
             chipLines(0, 1 + lines));
}

// The expected value is current * 100 / blocks in whole numbers, so 3 of 8 gives 37, not 37.5.
// With no blocks, or a current block past the last, the bar keeps what it had.
void tst_Window::updatesProgressFromCurrentBlock_data()
{
    QTest::addColumn<uint>("blocks");
    QTest::addColumn<uint>("current");
    QTest::addColumn<int>("expected");

    QTest::newRow("no image leaves the bar") << 0u << 1u << 42;
    QTest::newRow("1 of 3") << 3u << 1u << 33;
    QTest::newRow("3 of 8 truncates") << 8u << 3u << 37;
    QTest::newRow("3 of 3") << 3u << 3u << 100;
    QTest::newRow("4 of 3 is out of range") << 3u << 4u << 42;
}

void tst_Window::updatesProgressFromCurrentBlock()
{
    QFETCH(uint, blocks);
    QFETCH(uint, current);
    QFETCH(int, expected);

    auto *bar = child<QProgressBar>("progressBar");
    // 42 is a marker that none of the computed results equals, so a bar left alone can be told
    // from one that was set.
    bar->setValue(42);
    // Both counters are set before the signal goes out, because the window reads them when it
    // handles the text.
    fullpacketUi = blocks;
    currentpacket = current;
    emit window->emitUpdateReceive("ACK (33)");
    auto *receive = child<QPlainTextEdit>("plainTextEditReceive");
    QTRY_COMPARE(receive->toPlainText(), QString("ACK (33)"));
    // Compared without retrying: once the text shows, the bar has to be up to date as well.
    QCOMPARE(bar->value(), expected);
}

// Everything is first moved away from its starting value, so that a reset can be seen. The
// firmware label, the Send button and the two counters are changed too, to show that Clear leaves
// them alone.
void tst_Window::clearResetsLogsBarAndCaptionsOnly()
{
    child<QPlainTextEdit>("plainTextEditSend")->appendPlainText("sent");
    child<QPlainTextEdit>("plainTextEditReceive")->appendPlainText("received");
    child<QProgressBar>("progressBar")->setValue(60);
    for (const char *name : { "label_FileSize", "label_TotalBlocks", "label_CurrenBlock",
                              "label_Action", "labelFirmware_1" })
        child<QLabel>(name)->setText("changed");
    // A new window has this button disabled, so finding it still enabled after the click proves
    // that Clear did not put it back.
    child<QPushButton>("pushButtonSend")->setEnabled(true);
    fullpacketUi = 3;
    currentpacket = 2;

    QTest::mouseClick(child<QPushButton>("pushButtonClear"), Qt::LeftButton);

    QVERIFY(child<QPlainTextEdit>("plainTextEditSend")->toPlainText().isEmpty());
    QVERIFY(child<QPlainTextEdit>("plainTextEditReceive")->toPlainText().isEmpty());
    QCOMPARE(child<QProgressBar>("progressBar")->value(), 0);
    QCOMPARE(child<QLabel>("label_FileSize")->text(), QString("File size:"));
    QCOMPARE(child<QLabel>("label_TotalBlocks")->text(), QString("Total memory blocks:"));
    QCOMPARE(child<QLabel>("label_CurrenBlock")->text(), QString("Current memory block:"));
    QCOMPARE(child<QLabel>("label_Action")->text(), QString("Action:"));
    QCOMPARE(child<QLabel>("labelFirmware_1")->text(), QString("changed"));
    QVERIFY(child<QPushButton>("pushButtonSend")->isEnabled());
    QCOMPARE(fullpacketUi.load(), 3u);
    QCOMPARE(currentpacket.load(), 2u);

    // The next text lands in the emptied log with the progress recomputed.
    emit window->emitUpdateReceive("ACK (33)");
    QTRY_COMPARE(child<QPlainTextEdit>("plainTextEditReceive")->toPlainText(), QString("ACK (33)"));
    // Block 2 of 3 gives 200 / 3, cut to 66. This also shows that the counters kept through Clear
    // are still in use.
    QCOMPARE(child<QProgressBar>("progressBar")->value(), 66);
}

// Covers texts that the window has accepted but not yet put in the log; Clear has to drop these
// along with the visible lines.
void tst_Window::clearForgetsTextsNotYetShown()
{
    std::thread reader([&] {
        for (const char *text : { "one", "two", "three" })
            emit window->emitUpdateReceive(text);
    });
    reader.join();
    // One pass of the event queue takes the texts in; they would be shown
    // together at the next refresh.
    QCoreApplication::sendPostedEvents(window.get(), QEvent::MetaCall);
    auto *receive = child<QPlainTextEdit>("plainTextEditReceive");
    QVERIFY(receive->toPlainText().isEmpty());

    QTest::mouseClick(child<QPushButton>("pushButtonClear"), Qt::LeftButton);
    emit window->emitUpdateReceive("after");
    // Had the click left the three texts waiting, they would show up ahead of this one and the
    // comparison would fail.
    QTRY_COMPARE(receive->toPlainText(), QString("after"));
}

void tst_Window::showsAboutBoxes_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("textStart");

    // Just the beginning of each text is given, so the rest may change; the About Qt text, for
    // one, goes on to name the Qt version in use.
    QTest::newRow("About") << "actionAbout"
                           << "Kestrane Flasher"
                           << "The <b>Flash utility for KZ73c printer controller chips. V1.0</b> ";
    QTest::newRow("About Qt") << "actionAbout_Qt"
                              << "About Qt"
                              << "<h3>About Qt</h3>";
}

void tst_Window::showsAboutBoxes()
{
    QFETCH(QString, action);
    QFETCH(QString, title);
    QFETCH(QString, textStart);

    // Has to be set up before trigger(), because a modal box runs its own event loop and holds up
    // the call until something closes it. The object is kept so that the box's title and text can
    // be checked afterwards.
    const auto box = ModalAnswer::closeMessageBox();
    window->findChild<QAction *>(action)->trigger();
    QVERIFY(box->answered());
    QCOMPARE(box->title(), title);
    QVERIFY2(box->text().startsWith(textStart), qPrintable(box->text()));
    QCOMPARE(box->count(), 1);
}

void tst_Window::helpMenuListsAboutThenAboutQt()
{
    auto *help = child<QMenu>("menuHelp");
    QCOMPARE(help->title(), QString("Help"));
    const QList<QAction *> actions = help->actions();
    QCOMPARE(actions.size(), 2);
    QCOMPARE(actions[0]->text(), QString("About"));
    QCOMPARE(actions[0]->shortcut(), QKeySequence("Alt+A"));
    QCOMPARE(actions[1]->text(), QString("About Qt"));
    // Comparing the whole list means that Help is the one entry in the menu bar; another menu
    // would fail here.
    QCOMPARE(child<QMenuBar>("menuBar")->actions(), { help->menuAction() });
    auto *toolBar = child<QToolBar>("mainToolBar");
    QVERIFY(toolBar->actions().isEmpty());
    QCOMPARE(window->toolBarArea(toolBar), Qt::TopToolBarArea);
}

// Each row names a combo box, the label that should describe it and the text a screen reader gets
// from that label.
void tst_Window::labelsSettingsBoxesForScreenReaders_data()
{
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("name");

    QTest::newRow("port") << "comboBoxPortName"
                          << "labelPortName"
                          << "Port:";
    QTest::newRow("baud rate") << "comboBoxBaudrate"
                               << "labelBaudrate"
                               << "Baudrate:";
    QTest::newRow("parity") << "comboBoxParity"
                            << "labelParity"
                            << "Parity:";
    QTest::newRow("data bits") << "comboBoxDataBit"
                               << "labelDataBit"
                               << "DataBit:";
    QTest::newRow("stop bits") << "comboBoxStopBit"
                               << "labelStopBit"
                               << "StopBit:";
}

// Qt on Linux names a combo box after its current value and gives screen
// readers its label as a labelled-by relation, which comes from the buddy.
void tst_Window::labelsSettingsBoxesForScreenReaders()
{
    QFETCH(QString, box);
    QFETCH(QString, label);
    QFETCH(QString, name);

    // Qt keeps ownership of the interfaces it returns here, so they are not deleted.
    QAccessibleInterface *boxInterface
        = QAccessible::queryAccessibleInterface(child<QComboBox>(qPrintable(box)));
    QVERIFY(boxInterface);
    QAccessibleInterface *labelInterface = nullptr;
    // Each relation pairs an interface with the kind of relation. The related object is compared
    // with the expected label itself, so a box tied to a neighbour's label fails even if some
    // label is found.
    for (const auto &relation : boxInterface->relations(QAccessible::Label)) {
        if (relation.first->object() == child<QLabel>(qPrintable(label)))
            labelInterface = relation.first;
    }
    QVERIFY2(labelInterface, "the box is not labelled by its label");
    QCOMPARE(labelInterface->text(QAccessible::Name), name);
}

void tst_Window::namesProgressBarForScreenReaders()
{
    QAccessibleInterface *bar
        = QAccessible::queryAccessibleInterface(child<QProgressBar>("progressBar"));
    QVERIFY(bar);
    // The name is read through the accessibility interface, the way a screen reader gets it,
    // rather than from the widget's own property.
    QCOMPARE(bar->text(QAccessible::Name), QString("Progress"));
}

// Supplies main() with the application object that widgets need. The moc output is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(tst_Window)
#include "tst_window.moc"
