#include "ringbuffer.h"

#include <algorithm>
#include <cstring>

RingBuffer::RingBuffer(std::size_t capacity) : m_data(capacity) { }

unsigned char *RingBuffer::freeSpan(std::size_t &length)
{
    if (full()) {
        length = 0;
        return nullptr;
    }
    const std::size_t tail = (m_head + m_size) % m_data.size();
    length = tail < m_head ? m_head - tail : m_data.size() - tail;
    return m_data.data() + tail;
}

void RingBuffer::commit(std::size_t count) { m_size += count; }

std::size_t RingBuffer::take(unsigned char *out, std::size_t max)
{
    const std::size_t count = std::min(max, m_size);
    if (count == 0)
        return 0;
    const std::size_t first = std::min(count, m_data.size() - m_head);
    std::memcpy(out, m_data.data() + m_head, first);
    std::memcpy(out + first, m_data.data(), count - first);
    m_size -= count;
    // An empty buffer starts over at the front, so the next read gets the
    // whole buffer in one piece.
    m_head = m_size == 0 ? 0 : (m_head + count) % m_data.size();
    return count;
}
