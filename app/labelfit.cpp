#include "labelfit.h"

#include <QLabel>
#include <QStringList>
#include <QTextLayout>

namespace {

struct Wrapped
{
    QStringList lines;
    qreal widest = 0;
};

// Lays text out the way QLabel does, which breaks lines at '\n' too.
Wrapped wrap(const QString &text, const QLabel *label, int width, QTextOption::WrapMode mode)
{
    QString laidOut = text;
    laidOut.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(laidOut, label->font(), label);
    QTextOption option;
    option.setWrapMode(mode);
    layout.setTextOption(option);
    Wrapped wrapped;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        QString piece = laidOut.mid(line.textStart(), line.textLength());
        piece.remove(QChar::LineSeparator);
        wrapped.lines.append(piece);
        wrapped.widest = qMax(wrapped.widest, line.naturalTextWidth());
    }
    layout.endLayout();
    return wrapped;
}

Wrapped wrapAnywhere(const QString &text, const QLabel *label, int width)
{
    return wrap(text, label, width, QTextOption::WrapAtWordBoundaryOrAnywhere);
}

bool fitsAsItIs(const QString &text, const QLabel *label, int width, int maxLines)
{
    const auto mode = label->wordWrap() ? QTextOption::WordWrap : QTextOption::ManualWrap;
    const Wrapped wrapped = wrap(text, label, width, mode);
    return wrapped.lines.size() <= maxLines && wrapped.widest <= width;
}

// The longest end of text after keptHead that fits in maxLines behind "…".
// The word joiner keeps the ellipsis on the line of what follows it.
QString elided(const QString &text, const QLabel *label, int width, int maxLines, int keptHead)
{
    const QString head = text.left(keptHead) + QChar(0x2026) + QChar(0x2060);
    const QString rest = text.mid(keptHead);
    qsizetype fitting = 0;
    qsizetype tooLong = rest.size() + 1;
    while (tooLong - fitting > 1) {
        const qsizetype tried = (fitting + tooLong) / 2;
        if (wrapAnywhere(head + rest.right(tried), label, width).lines.size() <= maxLines)
            fitting = tried;
        else
            tooLong = tried;
    }
    return head + rest.right(fitting);
}

} // namespace

void setTextWithin(QLabel *label, const QString &text, int maxLines, int keptHead)
{
    const int width = label->contentsRect().width();
    if (fitsAsItIs(text, label, width, maxLines)) {
        setWholeText(label, text);
        return;
    }
    Wrapped wrapped = wrapAnywhere(text, label, width);
    if (wrapped.lines.size() > maxLines)
        wrapped = wrapAnywhere(elided(text, label, width, maxLines, keptHead), label, width);
    label->setText(wrapped.lines.join(QLatin1Char('\n')));
    label->setToolTip(text);
    label->setAccessibleName(text);
}

void setWholeText(QLabel *label, const QString &text)
{
    label->setText(text);
    label->setToolTip(QString());
    label->setAccessibleName(QString());
}
