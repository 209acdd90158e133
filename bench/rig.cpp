#include "rig.h"

#include "flashstate.h"

#include <QComboBox>
#include <QEvent>
#include <QEventLoop>
#include <QFile>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr auto kOpenTimeout = 2s;
constexpr std::int64_t kWritePiece = 64 * 1024;

// Quits a loop when the watched button becomes enabled; waiting this way
// costs the process no CPU, unlike polling.
class EnabledWatcher : public QObject
{
public:
    EnabledWatcher(QPushButton *button, QEventLoop &loop) : m_button(button), m_loop(loop)
    {
        button->installEventFilter(this);
    }

    bool seen() const { return m_seen; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_button && event->type() == QEvent::EnabledChange
            && m_button->isEnabled()) {
            m_seen = true;
            m_loop.quit();
        }
        return false;
    }

private:
    QPushButton *m_button;
    QEventLoop &m_loop;
    bool m_seen = false;
};

std::vector<char> pieceOf(std::int64_t offset, std::int64_t size)
{
    std::vector<char> piece;
    piece.reserve(static_cast<std::size_t>(size));
    for (std::int64_t at = offset; at < offset + size; ++at)
        piece.push_back(static_cast<char>((at * 7 + at / 256) & 0xFF));
    return piece;
}

} // namespace

Rig::Rig()
    : m_pty(std::make_unique<PtyPair>()), m_sim(std::make_unique<BootSim>(*m_pty)),
      m_window(std::make_unique<MainWindow>())
{
    m_window->show();
    if (!QTest::qWaitForWindowExposed(m_window.get()))
        qFatal("the window is not shown");
    auto *ports = child<QComboBox>("comboBoxPortName");
    ports->clear();
    ports->addItem(QString::fromStdString(m_pty->slaveName()));
    QTest::mouseClick(button("pushButtonOpen"), Qt::LeftButton);
    // The firmware-information request shows the port is open.
    if (!m_sim->waitForMessages(1, kOpenTimeout))
        qFatal("the port did not open on %s", m_pty->slaveName().c_str());
}

Rig::~Rig()
{
    m_window.reset();
    m_sim.reset();
    m_pty.reset();
    buffer.reset();
    lastpack.reset();
    fileName.clear();
    fullpacketUi = 0;
    currentpacket = 1;
    reset = false;
}

QString Rig::writeImage(std::int64_t size)
{
    QFile file(m_dir.filePath(QString("image-%1.bin").arg(size)));
    if (!file.open(QIODevice::WriteOnly))
        qFatal("cannot write %s", qPrintable(file.fileName()));
    for (std::int64_t offset = 0; offset < size; offset += kWritePiece) {
        const std::vector<char> piece = pieceOf(offset, std::min(kWritePiece, size - offset));
        file.write(piece.data(), qint64(piece.size()));
    }
    return file.fileName();
}

void Rig::chooseImage(const QString &path)
{
    fileName = path;
    button("pushButtonSend")->setEnabled(true);
}

void Rig::clickFlash() { QTest::mouseClick(button("pushButtonSend"), Qt::LeftButton); }

bool Rig::waitForRunEnd(std::chrono::milliseconds timeout)
{
    QEventLoop loop;
    EnabledWatcher watcher(button("pushButtonSend"), loop);
    QTimer::singleShot(timeout, &loop, &QEventLoop::quit);
    loop.exec();
    return watcher.seen();
}

QPushButton *Rig::button(const char *name) const { return child<QPushButton>(name); }
