#pragma once

#include <QString>

class QLabel;

// Shows text in label as it is when it fits the label's width in maxLines
// lines. Otherwise the label shows it wrapped anywhere and, when still too
// long, with its start after the first keptHead characters replaced by "…",
// so that the end (a file's name) stays in view; the tooltip and the
// accessible name then give the whole text.
void setTextWithin(QLabel *label, const QString &text, int maxLines, int keptHead = 0);

// Shows text as it is and drops the tooltip and accessible name that
// setTextWithin gave a text that did not fit.
void setWholeText(QLabel *label, const QString &text);
