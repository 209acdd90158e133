#include "sleepfloor.h"

#include "cserialport.h"
#include "pause.h"
#include "probes.h"

namespace {

// Four passes over a flash's pauses: enough samples for a p99, and few
// enough sleepers that their own wake-ups do not crowd the flash's.
constexpr std::size_t kSleepers = 4;

} // namespace

SleepFloor::SleepFloor(std::vector<std::chrono::microseconds> pauses)
    : m_pauses(std::move(pauses)), m_samples(kSleepers)
{
    for (std::size_t i = 0; i < kSleepers; ++i)
        m_sleepers.emplace_back(
            [this, i] { sleepFrom(i * m_pauses.size() / kSleepers, m_samples[i]); });
}

SleepFloor::~SleepFloor() { stop(); }

std::vector<SleepFloor::Sample> SleepFloor::stop()
{
    m_stop = true;
    std::vector<Sample> all;
    for (std::size_t i = 0; i < m_sleepers.size(); ++i) {
        if (m_sleepers[i].joinable())
            m_sleepers[i].join();
        all.insert(all.end(), m_samples[i].begin(), m_samples[i].end());
    }
    return all;
}

void SleepFloor::sleepFrom(std::size_t start, std::vector<Sample> &out)
{
    // Never opened, so never closing: each pause runs its whole length.
    CSerialPort port;
    for (std::size_t n = 0; n < m_pauses.size() && !m_stop; ++n) {
        const std::chrono::microseconds pause = m_pauses[(start + n) % m_pauses.size()];
        const auto before = BenchClock::now();
        pauseMicroseconds(port, static_cast<unsigned int>(pause.count()));
        const auto late = BenchClock::now() - before - pause;
        out.push_back({ pause, std::chrono::duration<double, std::micro>(late).count() });
    }
}
