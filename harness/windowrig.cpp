#include "windowrig.h"

#include "dialogs.h"
#include "flashstate.h"
#include "jobstate.h"

#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

using namespace std::chrono_literals;

const char *const WindowRig::kButtons[5]
    = { "pushButtonSend", "pushButtonLoadFirmware", "pushButtonReset", "pushButtonOpen",
        "pushButtonClear" };

WindowRig::WindowRig()
{
    auto pty = std::make_unique<PtyPair>();
    const QString port = QString::fromStdString(pty->slaveName());
    m_end = std::move(pty);
    start(port);
}

WindowRig::WindowRig(const QString &port, std::unique_ptr<LineEnd> farEnd)
    : m_end(std::move(farEnd))
{
    start(port);
}

void WindowRig::start(const QString &port)
{
    m_sim = std::make_unique<BootSim>(*m_end);
    m_line = m_sim.get();
    m_window = std::make_unique<MainWindow>();
    m_window->show();
    if (!QTest::qWaitForWindowExposed(m_window.get()))
        qFatal("the window is not shown");
    usePort(port);
}

BootSim &WindowRig::renewSim()
{
    m_sim.reset();
    m_sim = std::make_unique<BootSim>(*m_end);
    m_line = m_sim.get();
    return *m_sim;
}

void WindowRig::replaceLine(std::unique_ptr<LineEnd> farEnd)
{
    m_sim.reset();
    m_end = std::move(farEnd);
    renewSim();
}

WindowRig::~WindowRig()
{
    m_window.reset();
    m_sim.reset();
    m_end.reset();
    resetFlashJobState();
}

bool WindowRig::onlyTheWindowIsVisible() const
{
    return onlyTheseWindowsVisible({ m_window.get() });
}

void WindowRig::click(const char *button)
{
    QTest::mouseClick(child<QPushButton>(button), Qt::LeftButton);
}

void WindowRig::usePort(const QString &port)
{
    auto *ports = child<QComboBox>("comboBoxPortName");
    ports->clear();
    ports->addItem(port);
}

bool WindowRig::openPort(const BootSim &line)
{
    m_line = &line;
    const std::size_t before = line.messages().size();
    // A refused open shows a box; answering it keeps the test from hanging.
    const auto box = ModalAnswer::closeMessageBox();
    click("pushButtonOpen");
    if (box->answered()) {
        qWarning("open refused: %s", qPrintable(box->text()));
        return false;
    }
    return child<QPushButton>("pushButtonOpen")->text() == "Close Port"
        && line.waitForMessages(before + 1, 2s)
        && line.kinds().back() == BootSim::Kind::FirmwareInfo;
}

WindowRig::Bytes WindowRig::patternImage(std::size_t size)
{
    Bytes image(size);
    for (std::size_t i = 0; i < size; ++i)
        image[i] = static_cast<std::uint8_t>((i * 7 + i / 256) & 0xFF);
    return image;
}

QString WindowRig::writeImage(const Bytes &image)
{
    return writeImage(image, QString("image%1.bin").arg(++m_images));
}

QString WindowRig::writeImage(const Bytes &image, const QString &name)
{
    QFile file(m_dir.filePath(name));
    if (!file.open(QIODevice::WriteOnly))
        qFatal("cannot write %s", qPrintable(file.fileName()));
    file.write(reinterpret_cast<const char *>(image.data()), qint64(image.size()));
    return file.fileName();
}

bool WindowRig::loadFirmware(const QString &path)
{
    const auto dialog = ModalAnswer::chooseFile(path);
    click("pushButtonLoadFirmware");
    return dialog->answered() && child<QLabel>("labelFirmware_1")->text() == path;
}

void WindowRig::chooseImage(const QString &path)
{
    fileName = path;
    child<QPushButton>("pushButtonSend")->setEnabled(true);
}

bool WindowRig::buttonsEnabled(bool enabled) const
{
    for (const char *name : kButtons) {
        if (child<QPushButton>(name)->isEnabled() != enabled)
            return false;
    }
    return true;
}

bool WindowRig::runFinished() const
{
    return child<QLabel>("label_Action")->text() == "Flashing completed." && buttonsEnabled(true);
}

bool WindowRig::waitWhileMoving(const std::function<bool()> &done, int timeoutMs)
{
    const BootSim::Clock::time_point start = BootSim::Clock::now();
    bool stalled = false;
    if (QTest::qWaitFor([&] { return done() || (stalled = lineQuietFor(kStalled, start)); },
                        timeoutMs)
        && !stalled)
        return true;
    const std::vector<BootSim::Kind> kinds = m_line->kinds();
    qWarning("the run %s after %zu messages (last %s); Action line: \"%s\"; Receive log ends: "
             "\"%s\"",
             stalled ? "stalled" : "timed out", kinds.size(),
             kinds.empty() ? "none" : BootSim::kindName(kinds.back()),
             qPrintable(child<QLabel>("label_Action")->text()),
             qPrintable(receiveLines().mid(receiveLines().size() - 3).join(" | ")));
    return false;
}

bool WindowRig::lineQuietFor(std::chrono::milliseconds quiet,
                             BootSim::Clock::time_point since) const
{
    BootSim::Clock::time_point last = since;
    for (const BootSim::Message &m : m_line->messages())
        last = std::max(last, m.lastByte);
    for (const BootSim::Written &w : m_line->written())
        last = std::max(last, w.at);
    return BootSim::Clock::now() - last >= quiet;
}

QStringList WindowRig::sendLinesAfterOpen() const
{
    QStringList lines = child<QPlainTextEdit>("plainTextEditSend")->toPlainText().split('\n');
    if (!lines.isEmpty() && lines.first() == "Port open ready to flash KZ73c...")
        lines.removeFirst();
    return lines;
}

QStringList WindowRig::receiveLines() const
{
    return child<QPlainTextEdit>("plainTextEditReceive")->toPlainText().split('\n');
}
