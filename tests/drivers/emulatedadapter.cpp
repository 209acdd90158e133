#include "emulatedadapter.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

constexpr int kChipData = 3;
constexpr int kChipReport = 4;
constexpr int kKeptRequests = 400;
constexpr auto kPoll = 20ms;

class ChipLine : public LineEnd
{
public:
    explicit ChipLine(int fd) : m_fd(::dup(fd)) { }
    ~ChipLine() override { hangUp(); }

    int fd() const override { return m_fd; }
    void hangUp() override
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

// The tty under /sys/class/tty whose device the named driver holds.
QString ttyOfDriver(const QString &driver)
{
    const QDir ttys("/sys/class/tty");
    for (const QString &name : ttys.entryList({ "ttyUSB*" }, QDir::AllEntries | QDir::System)) {
        const QFileInfo bound(ttys.filePath(name + "/device/driver"));
        if (QFileInfo(bound.symLinkTarget()).fileName() == driver
            && QFileInfo::exists("/dev/" + name))
            return "/dev/" + name;
    }
    return {};
}

} // namespace

EmulatedAdapter::EmulatedAdapter(const QString &chip, const QString &udc) : m_chip(chip), m_udc(udc)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m_data) != 0
        || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m_report) != 0)
        qFatal("cannot make the emulated adapter's sockets");
    m_reader = std::thread(&EmulatedAdapter::readReports, this);
}

EmulatedAdapter::~EmulatedAdapter()
{
    unplug();
    ::shutdown(m_report[0], SHUT_RDWR);
    m_reader.join();
    for (const int fd : { m_data[0], m_data[1], m_report[0], m_report[1] })
        ::close(fd);
}

QString EmulatedAdapter::plug(const QString &driver, std::chrono::milliseconds limit)
{
    const QByteArray program
        = QFile::encodeName(QCoreApplication::applicationDirPath() + "/usbchip/usbchip");
    const QByteArray chip = m_chip.toUtf8();
    const QByteArray name = "kestrane-" + chip;
    const QByteArray udc = m_udc.toUtf8();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, m_data[1], kChipData);
    posix_spawn_file_actions_adddup2(&actions, m_report[1], kChipReport);
    char *const argv[]
        = { const_cast<char *>(program.constData()), const_cast<char *>(chip.constData()),
            const_cast<char *>(name.constData()), const_cast<char *>(udc.constData()), nullptr };
    const int spawned
        = ::posix_spawn(&m_pid, program.constData(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        m_pid = -1;
        qWarning("cannot start %s", program.constData());
        return {};
    }
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < giveUp) {
        const QString tty = ttyOfDriver(driver);
        if (!tty.isEmpty())
            return tty;
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            qWarning("usbchip %s ended with status %d", chip.constData(), status);
            m_pid = -1;
            return {};
        }
        std::this_thread::sleep_for(kPoll);
    }
    qWarning("no tty of %s within %lld ms", qPrintable(driver), qlonglong(limit.count()));
    return {};
}

bool EmulatedAdapter::unplug()
{
    if (m_pid < 0)
        return true;
    const bool killed = ::kill(m_pid, SIGKILL) == 0 && ::waitpid(m_pid, nullptr, 0) == m_pid;
    m_pid = -1;
    return killed;
}

std::unique_ptr<LineEnd> EmulatedAdapter::farEnd()
{
    char stale[4096];
    while (::recv(m_data[0], stale, sizeof stale, MSG_DONTWAIT) > 0) { }
    return std::make_unique<ChipLine>(m_data[0]);
}

bool EmulatedAdapter::take(bool taking)
{
    const std::string command = taking ? "take 1\n" : "take 0\n";
    return ::send(m_report[0], command.data(), command.size(), MSG_NOSIGNAL)
        == ssize_t(command.size());
}

EmulatedAdapter::Line EmulatedAdapter::line() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    const QStringList f = m_line.split(' ');
    if (f.size() != 6)
        return {};
    return { f[1].toDouble(), f[2].toInt(), f[3], f[4], f[5] == "xonxoff" };
}

QStringList EmulatedAdapter::lastRequests(int count) const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests.mid(std::max<qsizetype>(0, m_requests.size() - count));
}

QStringList EmulatedAdapter::stalled() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests.filter(" stalled");
}

void EmulatedAdapter::readReports()
{
    QByteArray pending;
    char chunk[1024];
    for (;;) {
        const ssize_t n = ::read(m_report[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        pending.append(chunk, n);
        qsizetype end;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QString said = QString::fromUtf8(pending.left(end));
            pending.remove(0, end + 1);
            const std::lock_guard<std::mutex> lock(m_mutex);
            if (said.startsWith("line "))
                m_line = said;
            else if (said.startsWith("request ")) {
                m_requests << said.mid(8);
                if (m_requests.size() > kKeptRequests)
                    m_requests.removeFirst();
            }
        }
    }
}
