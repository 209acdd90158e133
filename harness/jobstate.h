#pragma once

#include <QByteArray>

// Puts the flash job state back as the process starts with it, so that one
// test's image or run does not leak into the next.
void resetFlashJobState();

// The first size bytes of the image held; empty when none is, or it is shorter.
QByteArray imageHeld(qsizetype size);
