#include "rig.h"

#include <QComboBox>
#include <QEvent>
#include <QEventLoop>
#include <QFile>
#include <QPushButton>
#include <QTimer>

#include <vector>

namespace {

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
{
    if (!openPort())
        qFatal("the port did not open on %s",
               qPrintable(child<QComboBox>("comboBoxPortName")->currentText()));
}

QString Rig::writeImageOfSize(std::int64_t size)
{
    QFile file(tempPath(QString("image-%1.bin").arg(size)));
    if (!file.open(QIODevice::WriteOnly))
        qFatal("cannot write %s", qPrintable(file.fileName()));
    for (std::int64_t offset = 0; offset < size; offset += kWritePiece) {
        const std::vector<char> piece = pieceOf(offset, std::min(kWritePiece, size - offset));
        file.write(piece.data(), qint64(piece.size()));
    }
    return file.fileName();
}

bool Rig::waitForRunEnd(std::chrono::milliseconds timeout)
{
    QEventLoop loop;
    EnabledWatcher watcher(child<QPushButton>("pushButtonSend"), loop);
    QTimer::singleShot(timeout, &loop, &QEventLoop::quit);
    loop.exec();
    return watcher.seen();
}
