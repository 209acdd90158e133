#include "dialogs.h"
#include "windowrig.h"

#include <QAccessible>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>

#include <memory>

namespace {

const QSize kFormMinimum(750, 690);

// What a widget needs to show its text whole. A push button's hint also holds
// the style's least width for buttons with text, which the form's Clear
// button goes below by design, so a button is measured by its text.
QSize need(const QWidget *widget)
{
    if (const auto *button = qobject_cast<const QPushButton *>(widget)) {
        QStyleOptionButton option;
        option.initFrom(button);
        const QSize text = button->fontMetrics().size(Qt::TextShowMnemonic, button->text());
        return button->style()->sizeFromContents(QStyle::CT_PushButton, &option, text, button);
    }
    QSize size = widget->minimumSizeHint();
    if (widget->hasHeightForWidth() && !widget->layout())
        size.setHeight(widget->heightForWidth(widget->width()));
    return size;
}

bool isFormWidget(const QWidget *widget)
{
    return widget->isVisible() && !widget->isWindow() && !widget->objectName().isEmpty()
        && !widget->objectName().startsWith("qt_");
}

// Where a widget's children may go: inside a group box's frame, below its title.
QRect room(const QWidget *parent)
{
    return qobject_cast<const QGroupBox *>(parent) ? parent->contentsRect() : parent->rect();
}

// Every widget of the form no smaller than its text needs, inside its parent
// and over none of its siblings; empty when all hold.
QStringList layoutFaults(const QWidget *window)
{
    QStringList faults;
    const QList<QWidget *> widgets = window->findChildren<QWidget *>();
    for (const QWidget *widget : widgets) {
        if (!isFormWidget(widget))
            continue;
        const QString name = widget->objectName();
        const QSize needed = need(widget);
        if (widget->width() < needed.width() || widget->height() < needed.height())
            faults << QString("%1 is %2x%3, needs %4x%5")
                          .arg(name)
                          .arg(widget->width())
                          .arg(widget->height())
                          .arg(needed.width())
                          .arg(needed.height());
        if (!room(widget->parentWidget()).contains(widget->geometry()))
            faults << name + " is cut by " + widget->parentWidget()->objectName();
        for (const QWidget *other : widgets) {
            if (other != widget && isFormWidget(other)
                && other->parentWidget() == widget->parentWidget()
                && other->geometry().intersects(widget->geometry()) && name < other->objectName())
                faults << name + " overlaps " + other->objectName();
        }
    }
    return faults;
}

QString readAloud(QWidget *widget)
{
    return QAccessible::queryAccessibleInterface(widget)->text(QAccessible::Name);
}

// The least and the most size the Designer form gives a push button, as its
// file has them; an absent property stays as Qt's default.
struct FormSizes
{
    QSize least { 0, 0 };
    QSize most { QWIDGETSIZE_MAX, QWIDGETSIZE_MAX };
};

FormSizes formSizes(const QString &button)
{
    QFile ui(QStringLiteral(KESTRANE_FORM));
    if (!ui.open(QIODevice::ReadOnly))
        qFatal("cannot read %s", KESTRANE_FORM);
    const QString form = QString::fromUtf8(ui.readAll());
    const QRegularExpression widget(
        QString(R"(<widget class="QPushButton" name="%1">(.*?)</widget>)").arg(button),
        QRegularExpression::DotMatchesEverythingOption);
    const QString body = widget.match(form).captured(1);
    auto sizeOf = [&](const char *property, QSize fallback) {
        const QRegularExpression size(
            QString(
                R"(<property name="%1">\s*<size>\s*<width>(\d+)</width>\s*<height>(\d+)</height>)")
                .arg(property));
        const QRegularExpressionMatch m = size.match(body);
        return m.hasMatch() ? QSize(m.captured(1).toInt(), m.captured(2).toInt()) : fallback;
    };
    const FormSizes defaults;
    return { sizeOf("minimumSize", defaults.least), sizeOf("maximumSize", defaults.most) };
}

// Larger text without scaling may grow the window; a scale factor must not,
// as sizes are counted before scaling.
bool fontEnlarged() { return qEnvironmentVariableIsSet("QT_FONT_DPI"); }

} // namespace

class tst_Layout : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void keepsWindowForAnyPath_data();
    void keepsWindowForAnyPath();
    void showsEveryWidgetWhole_data();
    void showsEveryWidgetWhole();
    void buttonsKeepTheFormsSizesAtTheDefaultFont();
    void toolTipFollowsTheLabel_data();
    void toolTipFollowsTheLabel();

private:
    struct Shape
    {
        QSize window;
        QRect sendLog;
        QRect receiveLog;
        QList<QSize> buttons;
        bool operator==(const Shape &other) const
        {
            return window == other.window && sendLog == other.sendLog
                && receiveLog == other.receiveLog && buttons == other.buttons;
        }
    };

    QString pathOfLength(const QString &name, int length, const QString &folder) const;
    void load(const QString &path);
    Shape shape() const;
    bool flash(const QString &path);
    void settle();

    std::unique_ptr<WindowRig> rig;
};

void tst_Layout::init()
{
    rig = std::make_unique<WindowRig>();
    settle();
}

void tst_Layout::cleanup()
{
    QVERIFY(rig->onlyTheWindowIsVisible());
    rig.reset();
}

// A layout change travels up the widget tree one event round per level.
void tst_Layout::settle()
{
    for (int round = 0; round < 10; ++round)
        QCoreApplication::processEvents();
}

// A file of the given name in nested folders, its path length characters
// long or a little more.
QString tst_Layout::pathOfLength(const QString &name, int length, const QString &folder) const
{
    QString path = QDir::cleanPath(rig->tempPath(QString()));
    while (path.size() + 1 + name.size() < length)
        path += '/' + folder.left(qMax(1, length - int(path.size()) - 2 - int(name.size())));
    if (!QDir().mkpath(path))
        qFatal("cannot make %s", qPrintable(path));
    path += '/' + name;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray(300, 'K')) != 300)
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

void tst_Layout::load(const QString &path)
{
    const auto dialog = ModalAnswer::chooseFile(path);
    rig->click("pushButtonLoadFirmware");
    QVERIFY(dialog->answered());
    settle();
}

tst_Layout::Shape tst_Layout::shape() const
{
    Shape shape;
    shape.window = rig->window().size();
    for (auto [log, place] : { std::pair { "plainTextEditSend", &shape.sendLog },
                               std::pair { "plainTextEditReceive", &shape.receiveLog } }) {
        auto *widget = rig->child<QPlainTextEdit>(log);
        *place = QRect(widget->mapTo(&rig->window(), QPoint()), widget->size());
    }
    for (const char *button : WindowRig::kButtons)
        shape.buttons << rig->child<QPushButton>(button)->size();
    return shape;
}

bool tst_Layout::flash(const QString &path)
{
    load(path);
    if (!rig->openPort())
        return false;
    rig->click("pushButtonSend");
    const bool finished = rig->waitForRunEnd();
    settle();
    return finished;
}

void tst_Layout::keepsWindowForAnyPath_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("length");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<int>("nameShown"); // how much of the name's end stays in view

    const QString underscores
        = "KZ73C_MAIN_CONTROLLER_FIRMWARE_RELEASE_CANDIDATE_20261218_BUILD_0042.bin";
    const QString unbroken = QString("KZ73CMAINFW").repeated(9).left(96) + ".bin";
    const QString longest = QString("KZ73C").repeated(50) + "F.bin";
    QTest::newRow("89, name joined with underscores") << underscores << 89 << "fw" << 72;
    QTest::newRow("111, name joined with underscores") << underscores << 111 << "fw" << 72;
    QTest::newRow("145, short folders") << "kz73c.bin" << 145 << "rel" << 9;
    QTest::newRow("200, spaces") << "KZ73C main controller 0042.bin" << 200 << "Release Candidates"
                                 << 30;
    QTest::newRow("200, unbroken 100-character name") << unbroken << 200 << "RELEASES" << 100;
    QTest::newRow("300, unbroken folder") << unbroken << 300 << QString(150, 'D') << 100;
    QTest::newRow("400, 255-character name") << longest << 400 << "fw" << 60;
    QTest::newRow("1000, short folders") << "kz73c-main.bin" << 1000 << "r" << 14;
    QTest::newRow("4000, long folders") << unbroken << 4000 << QString(200, 'd') << 100;
}

// However long the path, the window, both logs and the buttons stay as they
// are with a short one, and the label still gives the file's name and path.
void tst_Layout::keepsWindowForAnyPath()
{
    QFETCH(QString, name);
    QFETCH(int, length);
    QFETCH(QString, folder);
    QFETCH(int, nameShown);

    auto *label = rig->child<QLabel>("labelFirmware_1");
    const QString shortPath = pathOfLength("a.bin", 0, folder);
    load(shortPath);
    QCOMPARE(label->text(), shortPath);
    QVERIFY(label->toolTip().isEmpty());
    const Shape before = shape();

    const QString path = pathOfLength(name, length, folder);
    QVERIFY(path.size() >= length);
    load(path);

    // Larger text may grow the window to what the wrapped lines need, and
    // the columns then share its width after their new size hints.
    if (!fontEnlarged())
        QVERIFY(shape() == before);
    QCOMPARE(layoutFaults(&rig->window()), QStringList());
    // Larger text fits fewer characters into the label's lines; the end of
    // the name still shows.
    const int mustShow = fontEnlarged() ? qMin(nameShown, 20) : nameShown;
    const QString shown = label->text().remove('\n');
    QVERIFY2(shown.endsWith(name.right(mustShow)), qPrintable(label->text()));
    QVERIFY2(shown == path || label->toolTip() == path, qPrintable(label->toolTip()));
    QCOMPARE(readAloud(label), path);
}

void tst_Layout::showsEveryWidgetWhole_data()
{
    QTest::addColumn<bool>("flashed");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("length");
    QTest::addColumn<QString>("folder");

    const QString unbroken = QString("KZ73CMAINFW").repeated(9).left(96) + ".bin";
    QTest::newRow("idle") << false << QString() << 0 << QString();
    QTest::newRow("after a flash") << true << "a.bin" << 0 << "fw";
    QTest::newRow("after a flash, path wrapping at its slashes")
        << true << "kz73c.bin" << 70 << "rel";
    QTest::newRow("after a flash, long path") << true << unbroken << 200 << "RELEASES";
}

// At the default font the window keeps the form's size; with larger text it
// grows where its contents need, and nothing is cut or covered.
void tst_Layout::showsEveryWidgetWhole()
{
    QFETCH(bool, flashed);
    QFETCH(QString, name);
    QFETCH(int, length);
    QFETCH(QString, folder);

    if (flashed) {
        QVERIFY(flash(pathOfLength(name, length, folder)));
        QCOMPARE(rig->child<QLabel>("label_Action")->text(), QString("Flashing completed."));
    }

    QCOMPARE(layoutFaults(&rig->window()), QStringList());
    const QSize size = rig->window().size();
    if (fontEnlarged())
        QVERIFY(size.width() >= kFormMinimum.width() && size.height() >= kFormMinimum.height());
    else
        QCOMPARE(size, kFormMinimum);
}

void tst_Layout::buttonsKeepTheFormsSizesAtTheDefaultFont()
{
    if (fontEnlarged())
        QSKIP("larger text may grow the buttons");
    for (const char *name : WindowRig::kButtons) {
        const auto *button = rig->child<QPushButton>(name);
        const FormSizes form = formSizes(name);
        QCOMPARE(button->minimumSize(), form.least);
        QCOMPARE(button->maximumSize(), form.most);
    }
    QCOMPARE(rig->child<QPushButton>("pushButtonClear")->size(), QSize(50, 30));
}

void tst_Layout::toolTipFollowsTheLabel_data()
{
    QTest::addColumn<QString>("label");
    QTest::addColumn<bool>("flashed"); // the size label is filled by Flash
    QTest::addColumn<bool>("cleared"); // Clear after the long path, else a short path

    QTest::newRow("path, then a short one") << "labelFirmware_1" << false << false;
    QTest::newRow("size, then a short path") << "label_FileSize" << true << false;
    QTest::newRow("size, then Clear") << "label_FileSize" << true << true;
}

// A path shown elided is whole in the tooltip and read aloud; once the label
// shows something else, neither may still give that path.
void tst_Layout::toolTipFollowsTheLabel()
{
    QFETCH(QString, label);
    QFETCH(bool, flashed);
    QFETCH(bool, cleared);

    auto *shown = rig->child<QLabel>(qPrintable(label));
    const QString unbroken = QString("KZ73CMAINFW").repeated(9).left(96) + ".bin";
    // Short enough for the size message, which is cut after 255 bytes.
    const QString longPath = pathOfLength(unbroken, 220, "RELEASES");
    const QString shortPath = pathOfLength("a.bin", 0, "fw");
    if (flashed)
        QVERIFY(rig->openPort());
    auto show = [&](const QString &path) {
        load(path);
        if (!flashed)
            return true;
        rig->click("pushButtonSend");
        const bool finished = rig->waitForRunEnd();
        settle();
        return finished;
    };
    QVERIFY(show(longPath));
    QVERIFY2(shown->toolTip().contains(longPath), qPrintable(shown->toolTip()));

    if (cleared) {
        rig->click("pushButtonClear");
        settle();
    } else {
        QVERIFY(show(shortPath));
    }
    QVERIFY2(!shown->toolTip().contains(longPath), qPrintable(shown->toolTip()));
    QVERIFY2(!shown->accessibleName().contains(longPath), qPrintable(shown->accessibleName()));
    QVERIFY2(!shown->accessibleDescription().contains(longPath),
             qPrintable(shown->accessibleDescription()));
    QVERIFY2(!readAloud(shown).contains(longPath), qPrintable(readAloud(shown)));
}

QTEST_MAIN(tst_Layout)
#include "tst_layout.moc"
