#pragma once

#include <cerrno>

// Repeats a system call that a signal interrupted.
template<typename Call> auto retryOnEintr(Call call)
{
    decltype(call()) result;
    do {
        result = call();
    } while (result < 0 && errno == EINTR);
    return result;
}
