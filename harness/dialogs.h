#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>

class QFileDialog;
class QWidget;

// Waits for modal widgets (message boxes, file dialogs), hands each to the
// answer given, and remembers what the first one showed and how many came.
// Arm it before the call that opens the dialog: that call blocks in the
// dialog's own event loop. A dialog still open kStuckMs after its answer
// fails the running test, naming the dialog, and is rejected so that the
// call returns.
class ModalAnswer : public QObject
{
public:
    static constexpr int kStuckMs = 3000;

    explicit ModalAnswer(std::function<void(QWidget *)> answer);

    bool answered() const { return m_count > 0; }
    int count() const { return m_count; }
    QString title() const { return m_title; }
    QString text() const { return m_text; }

    // Closes a message box with its Ok button.
    static std::unique_ptr<ModalAnswer> closeMessageBox();
    // Picks path in a file dialog, or cancels it when path is empty.
    static std::unique_ptr<ModalAnswer> chooseFile(const QString &path);

private:
    struct Answered
    {
        QPointer<QWidget> modal;
        qint64 at;
    };

    void poll();
    void checkStuck(const Answered &done);

    std::function<void(QWidget *)> m_answer;
    QTimer m_timer;
    int m_count = 0;
    QList<Answered> m_answered;
    QString m_title;
    QString m_text;
};

// Accepts dialog with path as its choice, whatever has keyboard focus.
void acceptFile(QFileDialog *dialog, const QString &path);

// True when no top-level window but the ones given is visible: a test calls it
// in cleanup() so that an unexpected box fails the test.
bool onlyTheseWindowsVisible(const QList<QWidget *> &expected);
