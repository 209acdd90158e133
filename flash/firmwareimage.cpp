#include "firmwareimage.h"

#include <cassert>
#include <cstring>
#include <utility>

void FirmwareImage::load(std::unique_ptr<unsigned char[]> bytes, std::uint64_t size)
{
    const std::lock_guard<std::mutex> lock(m_lock);
    m_bytes = std::move(bytes);
    m_size = m_bytes ? size : 0;
}

void FirmwareImage::release() { load(nullptr, 0); }

bool FirmwareImage::held() const
{
    const std::lock_guard<std::mutex> lock(m_lock);
    return bool(m_bytes);
}

bool FirmwareImage::copy(std::uint64_t offset, std::size_t length, unsigned char *out) const
{
    const std::lock_guard<std::mutex> lock(m_lock);
    const bool inside = offset <= m_size && length <= m_size - offset;
    // Blocks are cut from the same file's size: one past its end is a fault.
    assert(!m_bytes || inside);
    if (!m_bytes || !inside)
        return false;
    std::memcpy(out, m_bytes.get() + offset, length);
    return true;
}
