#include "statustext.h"

#include "flashstate.h"

#include <cstdarg>
#include <cstdio>

QString statusText(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::vsnprintf(outputbuffer, sizeof outputbuffer, format, args);
    va_end(args);
    return QString::fromUtf8(outputbuffer);
}
