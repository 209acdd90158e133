#pragma once

#include <QString>

// Formats one status message printf-style into this thread's outputbuffer
// (so it is cut after 255 bytes) and decodes it as UTF-8.
QString statusText(const char *format, ...) __attribute__((format(printf, 1, 2)));
