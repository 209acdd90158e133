#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>

class QWidget;

// Waits for modal widgets (message boxes, file dialogs), hands each to the
// answer given, and remembers what the first one showed and how many came.
// Arm it before the call that opens the dialog: that call blocks in the
// dialog's own event loop.
class ModalAnswer : public QObject
{
public:
    explicit ModalAnswer(std::function<void(QWidget *)> answer);

    bool answered() const { return m_count > 0; }
    int count() const { return m_count; }
    QString title() const { return m_title; }
    QString text() const { return m_text; }

    // Closes a message box with its Ok button.
    static ModalAnswer *closeMessageBox(QObject *parent);
    // Picks path in a file dialog, or cancels it when path is empty.
    static ModalAnswer *chooseFile(QObject *parent, const QString &path);

private:
    void poll();

    std::function<void(QWidget *)> m_answer;
    QTimer m_timer;
    int m_count = 0;
    QPointer<QWidget> m_last;
    QString m_title;
    QString m_text;
};

// True when no top-level window but the ones given is visible: a test calls it
// in cleanup() so that an unexpected box fails the test.
bool onlyTheseWindowsVisible(const QList<QWidget *> &expected);
