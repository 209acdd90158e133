#pragma once

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

// How late the program's own pause function wakes on this machine: every
// pause of a flash ends that late at least, so no sleep-paced client comes
// closer to the pause sum than its pauses times this lateness. The machine's
// wake-ups vary from second to second by more than the program adds, so the
// floor is taken beside the flash: sleeper threads go through the flash's
// pauses, each from a different start in the list, and see the machine as
// the flash does, with each pause weighed as often as the flash makes it.
class SleepFloor
{
public:
    struct Sample
    {
        std::chrono::microseconds pause;
        double lateUs;
    };

    explicit SleepFloor(std::vector<std::chrono::microseconds> pauses);
    ~SleepFloor();
    SleepFloor(const SleepFloor &) = delete;
    SleepFloor &operator=(const SleepFloor &) = delete;

    // Lets each sleeper end its current pause, then every sleep's lateness.
    std::vector<Sample> stop();

private:
    void sleepFrom(std::size_t start, std::vector<Sample> &out);

    std::vector<std::chrono::microseconds> m_pauses;
    std::atomic<bool> m_stop { false };
    std::vector<std::vector<Sample>> m_samples;
    std::vector<std::thread> m_sleepers;
};
