/*
 * A 10 ms timer looks for the active modal widget, which works while a dialog blocks its caller
 * because the dialog's own event loop still delivers timeouts. The first poll to see a widget
 * records it and queues the answer; later polls that find it still active go to checkStuck()
 * instead. The two factories supply ready-made answers, and chooseFile() shares acceptFile() with
 * callers that hold a dialog themselves.
 */
#include "dialogs.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDateTime>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QTest>

ModalAnswer::ModalAnswer(std::function<void(QWidget *)> answer) : m_answer(std::move(answer))
{
    connect(&m_timer, &QTimer::timeout, this, &ModalAnswer::poll);
    m_timer.start(10);
}

void ModalAnswer::poll()
{
    QWidget *modal = QApplication::activeModalWidget();
    if (!modal)
        return;
    // A QPointer turns null when its widget is destroyed, so a new dialog at an old one's address
    // matches no entry and gets its own answer.
    for (const Answered &done : std::as_const(m_answered)) {
        if (done.modal == modal) {
            checkStuck(done);
            return;
        }
    }
    // Recorded before the answer runs, or the next tick would queue a second answer for the same
    // widget.
    m_answered.append({ modal, QDateTime::currentMSecsSinceEpoch() });
    if (m_count++ == 0) {
        m_title = modal->windowTitle();
        if (auto *box = qobject_cast<QMessageBox *>(modal))
            m_text = box->text();
    }
    // Answered from an event of its own: an answer that opens another modal
    // (a warning over a file dialog) then blocks only itself, not this poll.
    QTimer::singleShot(0, this, [this, target = QPointer<QWidget>(modal)] {
        // The widget may be gone by the time this event runs.
        if (target)
            m_answer(target);
    });
}

void ModalAnswer::checkStuck(const Answered &done)
{
    // Counted from the poll that queued the answer: seen at 10000 ms, a dialog is left alone at
    // 12990 and fails the test at 13000.
    if (QDateTime::currentMSecsSinceEpoch() - done.at < kStuckMs)
        return;
    QWidget *stuck = done.modal;
    const QByteArray message = QString("%1 \"%2\" is still open %3 ms after its answer")
                                   .arg(stuck->metaObject()->className(), stuck->windowTitle())
                                   .arg(kStuckMs)
                                   .toUtf8();
    // qFail() records the failure but does not unwind the blocked call, so the dialog must still
    // be dismissed below.
    QTest::qFail(message.constData(), __FILE__, __LINE__);
    if (auto *dialog = qobject_cast<QDialog *>(stuck))
        dialog->reject();
    else
        stuck->close();
}

std::unique_ptr<ModalAnswer> ModalAnswer::closeMessageBox()
{
    return std::make_unique<ModalAnswer>([](QWidget *modal) {
        auto *box = qobject_cast<QMessageBox *>(modal);
        // Null for another kind of modal or a box without an Ok button; both are closed instead.
        QAbstractButton *ok = box ? box->button(QMessageBox::Ok) : nullptr;
        if (ok)
            ok->click();
        else
            modal->close();
    });
}

std::unique_ptr<ModalAnswer> ModalAnswer::chooseFile(const QString &path)
{
    return std::make_unique<ModalAnswer>([path](QWidget *modal) {
        auto *dialog = qobject_cast<QFileDialog *>(modal);
        if (dialog && !path.isEmpty())
            acceptFile(dialog, path);
        else
            modal->close();
    });
}

void acceptFile(QFileDialog *dialog, const QString &path)
{
    // selectFile() leaves the name field alone while it has keyboard focus,
    // and when it gets focus depends on timing: fill the field directly.
    auto *name = dialog->findChild<QLineEdit *>("fileNameEdit");
    if (!name)
        qFatal("the file dialog has no name field");
    name->setText(path);
    static_cast<QDialog *>(dialog)->accept(); // QFileDialog hides it as protected
}

bool onlyTheseWindowsVisible(const QList<QWidget *> &expected)
{
    // The list includes hidden windows too, hence the visibility test.
    const QList<QWidget *> windows = QApplication::topLevelWidgets();
    for (QWidget *window : windows) {
        if (window->isVisible() && !expected.contains(window))
            return false;
    }
    return true;
}
