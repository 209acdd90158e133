#include "driverline.h"

#include "cserialport.h"
#include "customspeed.h"
#include "lostline.h"
#include "mainwindow.h"
#include "serialporterror.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QPushButton>
#include <QTest>

#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

constexpr auto kRelayAnswer = 10s;
constexpr uid_t kNobody = 65534;
constexpr std::size_t kFlashedBlocks = 4;
// Far below the program's shortest pause, so that most replies cross the
// line while it reads and reach it in pieces.
constexpr auto kReplyByteGap = 3ms;
// Messages 0 and 1 are the firmware-information and boot-mode requests.
constexpr std::size_t kSecondBlockIndex = 3;
constexpr qint64 kLostShownMs = 2000;
// The output counts as full once no write has gone through for this long.
constexpr auto kNoRoom = 500ms;
constexpr auto kRetryWrite = 20ms;

// The child's exit status, or -1 when it had to be killed.
int waitForChild(pid_t child, std::chrono::milliseconds limit)
{
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > giveUp) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(10ms);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

QString driverSetting(const char *name)
{
    const QString value = qEnvironmentVariable(name);
    if (value.isEmpty())
        qFatal("%s is not set: run the driver tests through scripts/drivertest.sh", name);
    return value;
}

DriverPorts driverPorts(const char *driver)
{
    const DriverPorts ports { driverSetting("DRIVER_PORT"), driverSetting("DRIVER_FAR_END") };
    qInfo("device under test: %s (%s); the chip on %s", qPrintable(ports.port), driver,
          qPrintable(ports.farEnd));
    return ports;
}

DeviceEnd::DeviceEnd(const QString &path)
    : m_fd(::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC))
{
    if (m_fd < 0)
        qFatal("cannot open %s", qPrintable(path));
    if (!::isatty(m_fd))
        return;
    termios tio {};
    cfmakeraw(&tio);
    cfsetspeed(&tio, B115200);
    tio.c_cflag |= CLOCAL | CREAD;
    if (tcsetattr(m_fd, TCSANOW, &tio) != 0)
        qFatal("cannot make %s raw", qPrintable(path));
    tcflush(m_fd, TCIOFLUSH);
}

DeviceEnd::~DeviceEnd() { hangUp(); }

void DeviceEnd::hangUp()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

RelayControl::RelayControl() : m_line(driverSetting("DRIVER_RELAY")) { }

bool RelayControl::request(const char *verb, int pair)
{
    const std::string line = std::string(verb) + " " + std::to_string(pair) + "\n";
    const std::string answer = "ok " + std::to_string(pair) + "\n";
    if (::write(m_line.fd(), line.data(), line.size()) != ssize_t(line.size()))
        return false;
    std::string heard;
    const auto giveUp = std::chrono::steady_clock::now() + kRelayAnswer;
    while (heard.find(answer) == std::string::npos) {
        if (std::chrono::steady_clock::now() > giveUp) {
            qWarning("the relay did not answer \"%s\"", verb);
            return false;
        }
        pollfd p { m_line.fd(), POLLIN, 0 };
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char chunk[64];
        const ssize_t n = ::read(m_line.fd(), chunk, sizeof chunk);
        if (n > 0)
            heard.append(chunk, std::size_t(n));
    }
    return true;
}

OwnDescriptor::OwnDescriptor(const QString &port)
    : m_fd(::open(QFile::encodeName(port).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC))
{
}

OwnDescriptor::~OwnDescriptor()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

DriverTermios driverTermios(const QString &port)
{
    const OwnDescriptor own(port);
    DriverTermios held;
    held.read = own.fd() >= 0 && tcgetattr(own.fd(), &held.tio) == 0;
    if (held.read)
        held.speed = lineSpeed(own.fd());
    return held;
}

DriverSerial driverSerial(const QString &port)
{
    const OwnDescriptor own(port);
    serial_struct serial {};
    if (own.fd() < 0 || ::ioctl(own.fd(), TIOCGSERIAL, &serial) != 0)
        return {};
    return { serial.flags, serial.baud_base, serial.closing_wait };
}

void checkLowLatencyOnlyWhileOpen(const QString &port)
{
    const DriverSerial before = driverSerial(port);
    QVERIFY(before.flags >= 0);
    QVERIFY(!(before.flags & ASYNC_LOW_LATENCY));
    CSerialPort line;
    initPort(line, port);
    QVERIFY(line.open());
    const DriverSerial open = driverSerial(port);
    line.close();
    const DriverSerial after = driverSerial(port);
    qInfo("flags before 0x%x, while open 0x%x, after 0x%x; closing wait %d, %d, %d (1/100 s)",
          before.flags, open.flags, after.flags, before.closingWait, open.closingWait,
          after.closingWait);
    QCOMPARE(open.flags, before.flags | ASYNC_LOW_LATENCY);
    QCOMPARE(open.closingWait, before.closingWait);
    QCOMPARE(after.flags, before.flags);
    QCOMPARE(after.closingWait, before.closingWait);
}

bool waitForNode(const QString &path, bool present, std::chrono::milliseconds limit)
{
    const QByteArray name = QFile::encodeName(path);
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    while ((::access(name.constData(), F_OK) == 0) != present) {
        if (std::chrono::steady_clock::now() > giveUp)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

int asOrdinaryUser(const std::function<int()> &body, std::chrono::milliseconds limit)
{
    const pid_t child = ::fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
            ::_exit(kNoOrdinaryUser);
        ::_exit(body());
    }
    return waitForChild(child, limit);
}

NodeOpenToAll::NodeOpenToAll(const QString &path) : m_name(QFile::encodeName(path))
{
    struct stat node
    {
    };
    if (::stat(m_name.constData(), &node) != 0)
        return;
    m_mode = node.st_mode & 07777;
    m_open = ::chmod(m_name.constData(), 0666) == 0;
}

NodeOpenToAll::~NodeOpenToAll()
{
    if (m_open)
        ::chmod(m_name.constData(), m_mode);
}

namespace {

tcflag_t characterSize(DataBits bits)
{
    switch (bits) {
    case DataBits5:
        return CS5;
    case DataBits6:
        return CS6;
    case DataBits7:
        return CS7;
    default:
        return CS8;
    }
}

// CMSPAR makes the parity bit a constant: a space bit with PARODD clear.
tcflag_t parityFlags(Parity parity)
{
    switch (parity) {
    case ParityOdd:
        return PARENB | PARODD;
    case ParityEven:
        return PARENB;
    case ParitySpace:
        return PARENB | CMSPAR;
    default:
        return 0;
    }
}

// What the Receive log shows for a flash of that many blocks, and only that.
QStringList flashReceiveLines(std::size_t blocks, const QStringList &beforeAck)
{
    QStringList lines = beforeAck;
    lines << "ACK (32)";
    for (std::size_t n = 1; n <= blocks; ++n) {
        lines << beforeAck << "ACK (33)" << QString("Written memory block: %1").arg(n);
        if (n < blocks)
            lines << QString("Next memory block: %1").arg(n + 1);
    }
    return lines << beforeAck << "ACK (34)" << beforeAck << "ACK (35)";
}

} // namespace

std::size_t fillOutput(const QString &port)
{
    const OwnDescriptor own(port);
    if (own.fd() < 0)
        return 0;
    const std::vector<char> frame(kFrameSize, 'x');
    std::size_t taken = 0;
    const auto giveUp = std::chrono::steady_clock::now() + kFillTime;
    auto lastTaken = std::chrono::steady_clock::now();
    while (taken < kFillLimit && std::chrono::steady_clock::now() < giveUp) {
        const ssize_t n = ::write(own.fd(), frame.data(), frame.size());
        if (n > 0) {
            taken += std::size_t(n);
            lastTaken = std::chrono::steady_clock::now();
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return 0;
        if (std::chrono::steady_clock::now() - lastTaken >= kNoRoom)
            return taken;
        std::this_thread::sleep_for(kRetryWrite);
    }
    return 0;
}

void initPort(CSerialPort &line, const QString &port, const AskedLine &asked)
{
    line.init(QFile::encodeName(port).constData(), asked.baud, asked.parity, asked.dataBits,
              asked.stopBits, FlowNone, 4096);
}

bool openAsAsked(CSerialPort &line, const QString &port, const AskedLine &asked, int refusedWith)
{
    initPort(line, port, asked);
    const bool opened = line.open();
    // The checks end this lambda, not the caller, which goes by the result.
    [&] {
        if (refusedWith == 0) {
            QVERIFY2(opened, line.getLastErrorMsg());
            return;
        }
        QVERIFY(!opened);
        QCOMPARE(line.getLastError(), refusedWith);
    }();
    return opened && refusedWith == 0;
}

void checkOpensAs(const QString &port, const AskedLine &asked, int refusedWith)
{
    CSerialPort line;
    if (!openAsAsked(line, port, asked, refusedWith))
        return;
    const DriverTermios held = driverTermios(port);
    line.close();
    checkDriverHolds(held, asked);
}

void checkDriverHolds(const DriverTermios &held, const AskedLine &asked, double rateError)
{
    QVERIFY(held.read);
    const termios &tio = held.tio;
    QVERIFY2(std::abs(held.speed - asked.baud) <= rateError * asked.baud,
             qPrintable(QString("the driver holds %1 for %2").arg(held.speed).arg(asked.baud)));
    QCOMPARE(tio.c_cflag & CSIZE, characterSize(asked.dataBits));
    QCOMPARE(tio.c_cflag & (PARENB | PARODD | CMSPAR), parityFlags(asked.parity));
    QCOMPARE(bool(tio.c_cflag & CSTOPB), asked.stopBits == StopTwo);
    QCOMPARE(tio.c_cflag & (CLOCAL | CREAD | CRTSCTS), tcflag_t(CLOCAL | CREAD));
    QCOMPARE(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), tcflag_t(0));
    QCOMPARE(tio.c_oflag & OPOST, tcflag_t(0));
    QCOMPARE(tio.c_iflag & (IXON | IXOFF | ICRNL | INPCK | ISTRIP), tcflag_t(0));
}

void addOpenColumns()
{
    QTest::addColumn<AskedLine>("asked");
    QTest::addColumn<int>("refusedWith");
}

void addParityRows()
{
    QTest::newRow("parity odd") << AskedLine { 115200, ParityOdd } << 0;
    QTest::newRow("parity even") << AskedLine { 115200, ParityEven } << 0;
    QTest::newRow("parity mark") << AskedLine { 115200, ParityMark } << int(ErrorInvalidParam);
    QTest::newRow("parity space") << AskedLine { 115200, ParitySpace } << 0;
}

void checkOpensAsRow(const QString &port)
{
    QFETCH(AskedLine, asked);
    QFETCH(int, refusedWith);
    checkOpensAs(port, asked, refusedWith);
}

QStringList windowPortList()
{
    const MainWindow window;
    const auto *ports = findChildOrDie<QComboBox>(&window, "comboBoxPortName");
    QStringList names;
    for (int i = 0; i < ports->count(); ++i)
        names << ports->itemText(i);
    qInfo("the window lists: %s", qPrintable(names.join(", ")));
    return names;
}

void flashThroughWindow(WindowRig &rig, const BootSim::Hook &replies,
                        const QStringList &shownBeforeEachAck)
{
    flashImageThroughWindow(rig, WindowRig::patternImage((kFlashedBlocks - 1) * 256 + 77), replies,
                            shownBeforeEachAck);
}

void flashImageThroughWindow(WindowRig &rig, const WindowRig::Bytes &image,
                             const BootSim::Hook &replies, const QStringList &shownBeforeEachAck)
{
    rig.sim().script(replies);
    QVERIFY(rig.openPort());
    QVERIFY(rig.loadFirmware(rig.writeImage(image)));
    rig.click("pushButtonSend");
    QVERIFY(rig.waitForRunEnd());
    QVERIFY2(rig.sim().errors().empty(), rig.sim().errorsText().c_str());
    QCOMPARE(rig.sim().kinds().back(), BootSim::Kind::Cmd35);
    QCOMPARE(rig.sim().image(), image);
    // A run before this one may have left its lines above.
    const QStringList expected = flashReceiveLines((image.size() + 255) / 256, shownBeforeEachAck);
    const QStringList lines = rig.receiveLines();
    const QStringList last = lines.mid(std::max<qsizetype>(0, lines.size() - expected.size()));
    QVERIFY2(last == expected, qPrintable("the Receive log: " + lines.join(" | ")));
}

QList<int> windowRates()
{
    const MainWindow window;
    const auto *rates = findChildOrDie<QComboBox>(&window, "comboBoxBaudrate");
    QList<int> listed;
    for (int i = 0; i < rates->count(); ++i)
        listed << rates->itemText(i).toInt();
    return listed;
}

void addReplyShapeRows()
{
    QTest::addColumn<BootSim::Hook>("replies");
    QTest::newRow("whole replies") << BootSim::Hook();
    QTest::addRow("replies a byte at a time, %d ms apart", int(kReplyByteGap.count()))
        << BootSim::Hook([](const BootSim::Message &m) {
               return BootSim::byteByByte(BootSim::standardReply(m), kReplyByteGap);
           });
}

void loseLineMidFlash(WindowRig &rig, const std::function<bool()> &pull)
{
    rig.sim().script(BootSim::silentFrom(kSecondBlockIndex));
    QVERIFY(rig.openPort());
    QVERIFY(rig.loadFirmware(rig.writeImage(WindowRig::patternImage(5 * 256))));
    rig.click("pushButtonSend");
    QVERIFY(rig.waitWhileMoving([&] { return rig.sim().kinds().size() > kSecondBlockIndex; }));
    QVERIFY(pull());

    QElapsedTimer since;
    since.start();
    const auto *open = rig.child<QPushButton>("pushButtonOpen");
    QTRY_VERIFY_WITH_TIMEOUT(open->text() == "Open Port", 5 * kLostShownMs);
    const qint64 shownMs = since.elapsed();
    qInfo("the window showed the lost line %lld ms after the line went", shownMs);
    QVERIFY2(shownMs <= kLostShownMs, qPrintable(QString("%1 ms").arg(shownMs)));
    // Three times the bound on a pty: the guest runs emulated on cores it
    // shares with the host, where the window's idle second costs several
    // times the CPU it does natively.
    checkLostLineEndedTheRun(rig, 300ms);
    rig.sim().script({});
}
