#include "dialogs.h"
#include "findchild.h"
#include "mainwindow.h"
#include "ptypair.h"
#include "refusedwrites.h"
#include "seamhook.h"
#include "serialdevice.h"
#include "serialdriver.h"
#include "serialporterror.h"

#include <QComboBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <cerrno>
#include <cstring>
#include <memory>
#include <termios.h>
#include <thread>

namespace {

// Notes what a button read at the moment the serial layer wrote the
// firmware-information request, for as long as it lives. The request goes
// out on the GUI thread, so reading the button there is safe.
class TextAtRequest
{
public:
    explicit TextAtRequest(const QPushButton *button)
    {
        s_button = button;
        s_text.clear();
    }

    QString text() const { return s_text; }

private:
    static ssize_t note(int fd, const void *data, std::size_t size)
    {
        static constexpr unsigned char kRequest[] = { 0x10, 0x05 };
        if (size == sizeof kRequest && std::memcmp(data, kRequest, size) == 0)
            s_text = s_button->text();
        return SeamHook<DeviceWrite>::original()(fd, data, size);
    }

    static inline const QPushButton *s_button = nullptr;
    static inline QString s_text;
    const SeamHook<DeviceWrite> m_hook { deviceWrite, note };
};

// Tells the window's listener, from a thread of its own as the reading thread
// would, that the line is gone.
void loseLineOnAnotherThread(MainWindow &window)
{
    CSerialPortListener &listener = window;
    std::thread([&] {
        listener.onLineLost("", ErrorNotExist, serialPortErrorText(ErrorNotExist));
    }).join();
}

// Loses the line once, while the port is being opened: the layer asks the
// driver for low latency inside open(), before it returns.
class LossDuringOpen
{
public:
    explicit LossDuringOpen(MainWindow &window) { s_window = &window; }

private:
    static int lose(int fd, unsigned long request, void *arg)
    {
        if (MainWindow *window = s_window.exchange(nullptr))
            loseLineOnAnotherThread(*window);
        return SeamHook<DriverIoctl>::original()(fd, request, arg);
    }

    static inline std::atomic<MainWindow *> s_window { nullptr };
    const SeamHook<DriverIoctl> m_hook { serialDriverIoctl, lose };
};

const QString kLostIdle("Connection lost (code 12: not exist error)");

} // namespace

class tst_Connection : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void emptyPortListShowsBoxAndOpensNothing();
    void opensWithDefaultsAndAsksForFirmwareInformation();
    void asksForFirmwareInformationOnlyOnceTheButtonSaysClose();
    void appliesChosenSpeedAndStopBits_data();
    void appliesChosenSpeedAndStopBits();
    void refusedOpenShowsCodeAndText_data();
    void refusedOpenShowsCodeAndText();
    void closeLogsAndReopenAsksAgain();
    void settingsChangedWhileOpenWaitForReopen();
    void lineLostWhileOpeningClosesThePort();
    void lostLinesCloseSparesTheNextConnection();
    void refusedFirmwareInformationRequestIsSaid_data();
    void refusedFirmwareInformationRequestIsSaid();

private:
    template<typename T> T *child(const char *name) const
    {
        return findChildOrDie<T>(window.get(), name);
    }
    void choosePort(const QString &name);
    void clickOpen();
    QString lastSendLine() const;
    termios lineSettings() const;

    std::unique_ptr<PtyPair> pty;
    std::unique_ptr<MainWindow> window;
};

void tst_Connection::init()
{
    pty = std::make_unique<PtyPair>();
    window = std::make_unique<MainWindow>();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    choosePort(QString::fromStdString(pty->slaveName()));
}

void tst_Connection::cleanup()
{
    QVERIFY(onlyTheseWindowsVisible({ window.get() }));
    window.reset();
    pty.reset();
}

void tst_Connection::choosePort(const QString &name)
{
    auto *ports = child<QComboBox>("comboBoxPortName");
    ports->clear();
    ports->addItem(name);
}

void tst_Connection::clickOpen()
{
    QTest::mouseClick(child<QPushButton>("pushButtonOpen"), Qt::LeftButton);
}

QString tst_Connection::lastSendLine() const
{
    return child<QPlainTextEdit>("plainTextEditSend")->toPlainText().split('\n').last();
}

termios tst_Connection::lineSettings() const
{
    // A pty pair shares one termios; the master side reads it.
    termios settings {};
    tcgetattr(pty->masterFd(), &settings);
    return settings;
}

void tst_Connection::emptyPortListShowsBoxAndOpensNothing()
{
    child<QComboBox>("comboBoxPortName")->clear();
    QTest::ignoreMessage(QtDebugMsg, "No avaiable ports");
    const auto box = ModalAnswer::closeMessageBox();
    clickOpen();
    QCOMPARE(box->count(), 1);
    QCOMPARE(box->title(), QString("Information"));
    QCOMPARE(box->text(), QString("No avaiable ports"));
    QCOMPARE(child<QPushButton>("pushButtonOpen")->text(), QString("Open Port"));
    QVERIFY(child<QPlainTextEdit>("plainTextEditSend")->toPlainText().isEmpty());
    QVERIFY(pty->drain().empty());
}

void tst_Connection::opensWithDefaultsAndAsksForFirmwareInformation()
{
    clickOpen();
    QCOMPARE(lastSendLine(), QString("Port open ready to flash KZ73c..."));
    QCOMPARE(child<QPushButton>("pushButtonOpen")->text(), QString("Close Port"));
    QCOMPARE(pty->drain(), (std::vector<unsigned char> { 0x10, 0x05 }));

    const termios settings = lineSettings();
    QCOMPARE(cfgetospeed(&settings), speed_t(B115200));
    QVERIFY(!(settings.c_cflag & CSTOPB));
    QVERIFY(!(settings.c_lflag & ICANON));
}

void tst_Connection::asksForFirmwareInformationOnlyOnceTheButtonSaysClose()
{
    const TextAtRequest request(child<QPushButton>("pushButtonOpen"));
    clickOpen();
    QCOMPARE(pty->drain(), (std::vector<unsigned char> { 0x10, 0x05 }));
    QCOMPARE(request.text(), QString("Close Port"));
}

void tst_Connection::appliesChosenSpeedAndStopBits_data()
{
    QTest::addColumn<QString>("baud");
    QTest::addColumn<QString>("stopBits");
    QTest::addColumn<uint>("speed");
    QTest::addColumn<bool>("twoStopBits");

    QTest::newRow("9600, Even, 7, 2") << "9600"
                                      << "2" << uint(B9600) << true;
    QTest::newRow("300, 1") << "300"
                            << "1" << uint(B300) << false;
    QTest::newRow("57600, 2") << "57600"
                              << "2" << uint(B57600) << true;
}

void tst_Connection::appliesChosenSpeedAndStopBits()
{
    QFETCH(QString, baud);
    QFETCH(QString, stopBits);
    QFETCH(uint, speed);
    QFETCH(bool, twoStopBits);

    child<QComboBox>("comboBoxBaudrate")->setCurrentText(baud);
    child<QComboBox>("comboBoxParity")->setCurrentText("Even");
    child<QComboBox>("comboBoxDataBit")->setCurrentText("7");
    child<QComboBox>("comboBoxStopBit")->setCurrentText(stopBits);
    clickOpen();
    QCOMPARE(child<QPushButton>("pushButtonOpen")->text(), QString("Close Port"));

    const termios settings = lineSettings();
    QCOMPARE(uint(cfgetospeed(&settings)), speed);
    QCOMPARE(bool(settings.c_cflag & CSTOPB), twoStopBits);
}

void tst_Connection::refusedOpenShowsCodeAndText_data()
{
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("parity");
    QTest::addColumn<QString>("stopBits");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");

    QTest::newRow("Mark parity") << ""
                                 << "Mark"
                                 << "1" << 5 << "invalid param error";
    QTest::newRow("1.5 stop bits") << ""
                                   << "None"
                                   << "1.5" << 5 << "invalid param error";
    QTest::newRow("vanished device") << "/dev/ttyUSB-vanished"
                                     << "None"
                                     << "1" << 12 << "not exist error";
}

void tst_Connection::refusedOpenShowsCodeAndText()
{
    QFETCH(QString, port);
    QFETCH(QString, parity);
    QFETCH(QString, stopBits);
    QFETCH(int, code);
    QFETCH(QString, message);

    if (!port.isEmpty())
        choosePort(port);
    child<QComboBox>("comboBoxParity")->setCurrentText(parity);
    child<QComboBox>("comboBoxStopBit")->setCurrentText(stopBits);
    QTest::ignoreMessage(QtDebugMsg, qPrintable(QString::number(code)));
    const auto box = ModalAnswer::closeMessageBox();
    clickOpen();

    QCOMPARE(box->count(), 1);
    QCOMPARE(box->title(), QString("Information"));
    QCOMPARE(box->text(),
             QString("open port error\n\ncode: %1\nmessage: %2").arg(code).arg(message));
    QCOMPARE(child<QPushButton>("pushButtonOpen")->text(), QString("Open Port"));
    QCOMPARE(lastSendLine(), QString("Port closed..."));
    QVERIFY(pty->drain().empty());
}

void tst_Connection::closeLogsAndReopenAsksAgain()
{
    clickOpen();
    QCOMPARE(pty->drain(), (std::vector<unsigned char> { 0x10, 0x05 }));
    clickOpen();
    QCOMPARE(lastSendLine(), QString("Port closed..."));
    QCOMPARE(child<QPushButton>("pushButtonOpen")->text(), QString("Open Port"));
    QVERIFY(pty->drain().empty());

    clickOpen();
    QCOMPARE(child<QPushButton>("pushButtonOpen")->text(), QString("Close Port"));
    QCOMPARE(pty->drain(), (std::vector<unsigned char> { 0x10, 0x05 }));
}

void tst_Connection::settingsChangedWhileOpenWaitForReopen()
{
    clickOpen();
    child<QComboBox>("comboBoxBaudrate")->setCurrentText("9600");
    termios settings = lineSettings();
    QCOMPARE(cfgetospeed(&settings), speed_t(B115200));

    clickOpen();
    clickOpen();
    settings = lineSettings();
    QCOMPARE(cfgetospeed(&settings), speed_t(B9600));
}

void tst_Connection::lineLostWhileOpeningClosesThePort()
{
    {
        const LossDuringOpen loss(*window);
        clickOpen();
    }
    QTRY_COMPARE(child<QPushButton>("pushButtonOpen")->text(), QString("Open Port"));
    const QStringList log = child<QPlainTextEdit>("plainTextEditSend")->toPlainText().split('\n');
    QCOMPARE(log.mid(log.size() - 2), QStringList({ kLostIdle, "Port closed..." }));
}

// The close that the loss queued runs only after the port was closed and
// opened again, and must leave the new connection alone.
void tst_Connection::lostLinesCloseSparesTheNextConnection()
{
    clickOpen();
    QCOMPARE(pty->drain(), (std::vector<unsigned char> { 0x10, 0x05 }));
    loseLineOnAnotherThread(*window);
    for (int i = 0; i < 2; ++i)
        QMetaObject::invokeMethod(window.get(), "on_pushButtonOpen_clicked", Qt::DirectConnection);
    QCOMPARE(child<QPushButton>("pushButtonOpen")->text(), QString("Close Port"));

    QTest::qWait(200);
    QCOMPARE(child<QPushButton>("pushButtonOpen")->text(), QString("Close Port"));
    QCOMPARE(lastSendLine(), QString("Port open ready to flash KZ73c..."));
    QCOMPARE(pty->drain(), (std::vector<unsigned char> { 0x10, 0x05 }));
}

void tst_Connection::refusedFirmwareInformationRequestIsSaid_data()
{
    QTest::addColumn<int>("error");
    QTest::addColumn<QStringList>("said");
    QTest::addColumn<QString>("button");

    QTest::newRow("refused") << EPERM
                             << QStringList({ "Write failed (code 17: write failed error)" })
                             << "Close Port";
    QTest::newRow("device gone") << EIO << QStringList({ kLostIdle, "Port closed..." })
                                 << "Open Port";
}

void tst_Connection::refusedFirmwareInformationRequestIsSaid()
{
    QFETCH(int, error);
    QFETCH(QStringList, said);
    QFETCH(QString, button);

    {
        const RefusedWrites refused(2, error);
        clickOpen();
    }
    QTRY_COMPARE(child<QPushButton>("pushButtonOpen")->text(), button);
    const QStringList log = child<QPlainTextEdit>("plainTextEditSend")->toPlainText().split('\n');
    QCOMPARE(log, QStringList({ "Port open ready to flash KZ73c..." }) + said);
}

QTEST_MAIN(tst_Connection)
#include "tst_connection.moc"
