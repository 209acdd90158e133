#pragma once

#include "chattychip.h"
#include "cputime.h"
#include "ptypair.h"

#include <sys/types.h>

// The floor for a chatty chip: cat reading the same lines from a pty of its
// own, at the same pace, beside the program. One thread and one wake-up per
// read, nothing done with the bytes: what the machine charges for a read
// before any of our code runs.
class CatFloor
{
public:
    CatFloor(int baud, std::size_t lineBytes, std::chrono::seconds duration);
    ~CatFloor();
    CatFloor(const CatFloor &) = delete;
    CatFloor &operator=(const CatFloor &) = delete;

    // The CPU time cat has used so far.
    CpuTime cpu() const;

private:
    PtyPair m_line;
    pid_t m_cat = -1;
    ChattyChip m_chip;
};
