#include "dialogs.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>

ModalAnswer::ModalAnswer(std::function<void(QWidget *)> answer) : m_answer(std::move(answer))
{
    connect(&m_timer, &QTimer::timeout, this, &ModalAnswer::poll);
    m_timer.start(10);
}

void ModalAnswer::poll()
{
    QWidget *modal = QApplication::activeModalWidget();
    if (!modal || modal == m_last)
        return;
    m_last = modal;
    if (m_count++ == 0) {
        m_title = modal->windowTitle();
        if (auto *box = qobject_cast<QMessageBox *>(modal))
            m_text = box->text();
    }
    m_answer(modal);
}

ModalAnswer *ModalAnswer::closeMessageBox(QObject *parent)
{
    auto *answer = new ModalAnswer([](QWidget *modal) {
        if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            QAbstractButton *ok = box->button(QMessageBox::Ok);
            if (ok)
                ok->click();
            else
                box->reject();
        } else {
            modal->close();
        }
    });
    answer->setParent(parent);
    return answer;
}

ModalAnswer *ModalAnswer::chooseFile(QObject *parent, const QString &path)
{
    auto *answer = new ModalAnswer([path](QWidget *modal) {
        auto *dialog = qobject_cast<QFileDialog *>(modal);
        if (!dialog || path.isEmpty()) {
            modal->close();
            return;
        }
        dialog->selectFile(path);
        static_cast<QDialog *>(dialog)->accept(); // QFileDialog hides it as protected
    });
    answer->setParent(parent);
    return answer;
}

bool onlyTheseWindowsVisible(const QList<QWidget *> &expected)
{
    const QList<QWidget *> windows = QApplication::topLevelWidgets();
    for (QWidget *window : windows) {
        if (window->isVisible() && !expected.contains(window))
            return false;
    }
    return true;
}
