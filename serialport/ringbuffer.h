#pragma once

#include <cstddef>
#include <vector>

// Received bytes waiting to be read, oldest first. It never overwrites: when
// it is full, nothing more goes in until take() makes room. Not thread-safe;
// the port's lock guards it.
class RingBuffer
{
public:
    explicit RingBuffer(std::size_t capacity = 0);

    std::size_t size() const { return m_size; }
    bool full() const { return m_size == m_data.size(); }

    // The free space after the newest byte, in one piece, so the device can
    // be read straight into it; commit() then counts what was put there.
    unsigned char *freeSpan(std::size_t &length);
    void commit(std::size_t count);

    // Moves up to max of the oldest bytes into out; returns how many.
    std::size_t take(unsigned char *out, std::size_t max);

private:
    std::vector<unsigned char> m_data;
    std::size_t m_head = 0; // index of the oldest byte
    std::size_t m_size = 0;
};
