#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

// The firmware file's bytes while a run may use them. The reading thread
// copies blocks out of it while either thread may end the run and release
// it, so it changes hands, and is read, under a lock of its own.
class FirmwareImage
{
public:
    // Takes bytes, size of them, in place of what was held.
    void load(std::unique_ptr<unsigned char[]> bytes, std::uint64_t size);
    void release();
    bool held() const;
    // Copies length bytes from offset to out; false, copying nothing, when no
    // image is held or it ends before them.
    bool copy(std::uint64_t offset, std::size_t length, unsigned char *out) const;

private:
    mutable std::mutex m_lock;
    std::unique_ptr<unsigned char[]> m_bytes;
    std::uint64_t m_size = 0;
};
