#pragma once

#include <atomic>

// The program takes its image and last-block frame with nothrow array
// allocations. Linking this replaces that allocation for the whole test
// program: counting the calls shows whether storage was taken, and failing
// one reaches the "Memory error!" paths.
extern std::atomic<int> nothrowArrays;
extern std::atomic<bool> failNextNothrowArray;
