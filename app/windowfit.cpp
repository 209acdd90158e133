#include "mainwindow.h"

#include "form/ui_mainwindow.h"

#include <QEvent>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>

namespace {

// What a widget needs to show its text whole. A push button's own hint also
// holds the style's least width for buttons with text, which the form's
// narrow Clear button goes below by design.
QSize textNeed(const QWidget *widget)
{
    const auto *button = qobject_cast<const QPushButton *>(widget);
    if (!button)
        return widget->minimumSizeHint();
    QStyleOptionButton option;
    option.initFrom(button);
    const QSize text = button->fontMetrics().size(Qt::TextShowMnemonic, button->text());
    return button->style()->sizeFromContents(QStyle::CT_PushButton, &option, text, button);
}

// The form's fixed sizes suit the default font; where larger text needs more,
// the fixed size grows to what it needs.
void makeRoomForText(QWidget *widget)
{
    const QSize need = textNeed(widget);
    QSize least = widget->minimumSize();
    QSize most = widget->maximumSize();
    if (most.width() < need.width())
        least.setWidth(most.rwidth() = need.width());
    if (most.height() < need.height())
        least.setHeight(most.rheight() = need.height());
    widget->setMinimumSize(least);
    widget->setMaximumSize(most);
}

// A layout's minimum counts one line of a wrapped label: the lines it wraps
// to at its width come on top.
int wrappedLinesHeight(const QWidget *parent)
{
    int height = 0;
    for (const QLabel *label : parent->findChildren<QLabel *>()) {
        if (label->wordWrap() && label->isVisible())
            height += label->heightForWidth(label->width()) - label->minimumSizeHint().height();
    }
    return height;
}

} // namespace

void MainWindow::makeRoomForLargerText()
{
    for (QWidget *widget : centralWidget()->findChildren<QWidget *>())
        makeRoomForText(widget);
}

bool MainWindow::event(QEvent *event)
{
    const bool handled = QMainWindow::event(event);
    if (event->type() == QEvent::LayoutRequest)
        fitToContents();
    return handled;
}

// The form's minimum suits the default font. With larger text the window
// grows to what its contents need instead of letting its widgets overlap.
void MainWindow::fitToContents()
{
    const QSize least
        = layout()->totalMinimumSize() + QSize(0, wrappedLinesHeight(centralWidget()));
    setMinimumSize(least.expandedTo(formMinimum));
}
