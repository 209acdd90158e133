#pragma once

#include "bootsim.h"

#include <chrono>
#include <vector>

// The pauses a flash owes the bootloader, from the pacing table. The bench
// keeps its own copy, as the simulator keeps its own frame code: it measures
// the program against the table, not against the program's constants.
namespace pacing {

using std::chrono::microseconds;

inline constexpr microseconds kAfterBootModeRequest { 5000 };
inline constexpr microseconds kAfterReady { 1000000 };
inline constexpr microseconds kAfterFirstFrame { 100000 };
inline constexpr microseconds kAfterBlock { 300000 };
inline constexpr microseconds kAfterLastBlock { 5000 };
inline constexpr microseconds kAfterCommand { 5000 };

// What the program writes in a flash of that many blocks, in order.
std::vector<BootSim::Message> flashMessages(int blocks);
std::vector<BootSim::Kind> kindsOf(const std::vector<BootSim::Message> &messages);

// The pause after the program has written m. The second after ready belongs
// to the answer of the boot-mode request, so it is not counted here.
microseconds pauseAfter(const BootSim::Message &m, int blocks);

// Every pause of a flash of that many blocks, in order.
std::vector<microseconds> flashPauses(int blocks);

// Their sum: the physical limit of the flash's time.
microseconds prescribedPauses(int blocks);

} // namespace pacing
