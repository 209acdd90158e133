#pragma once

#include <QObject>

// The window's child of that object name; a missing one ends the test program,
// since every later step would only fail on a null pointer.
template<typename T> T *findChildOrDie(const QObject *parent, const char *name)
{
    T *found = parent->findChild<T *>(name);
    if (!found)
        qFatal("no child %s", name);
    return found;
}
