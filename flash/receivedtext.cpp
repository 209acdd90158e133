#include "receivedtext.h"

#include <QRegularExpression>

namespace {

// Keeps '.' to 'a' (one range), '-', 'z', capitals, digits and whitespace.
const QRegularExpression kNotShown(QStringLiteral("[^.-a-zA-Z\\d\\s]"));

} // namespace

QString receivedText(const char *data, int count)
{
    QString text = QString::fromLocal8Bit(data, count);
    text.remove(kNotShown);
    return text;
}
