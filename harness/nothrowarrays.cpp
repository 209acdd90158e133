/*
 * Replaces nothrow array new with a version that counts calls and can fail on request.
 */
#include "nothrowarrays.h"

#include <new>

std::atomic<int> nothrowArrays { 0 };
std::atomic<bool> failNextNothrowArray { false };

void *operator new[](std::size_t size, const std::nothrow_t &) noexcept
{
    ++nothrowArrays;
    // The exchange clears the flag as it reads it, so one request fails one allocation.
    if (failNextNothrowArray.exchange(false))
        return nullptr;
    try {
        return ::operator new[](size);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}
