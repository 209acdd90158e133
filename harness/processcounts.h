#pragma once

#include <string>

// What the process holds now, read from /proc/self, so that a run repeated
// many times shows what it leaves behind.

// A "kB" field of /proc/self/status (VmHWM, VmRSS), in kibibytes; -1 if absent.
long statusKb(const std::string &field);
// Open file descriptors, the one this count opens not included.
int openDescriptors();
// Threads of the process but those of Qt's global thread pool: once
// QThreadPool::waitForDone() has ended them, they may still be leaving.
int threadsOutsidePool();
