#pragma once

#include <cstddef>
#include <cstdint>

namespace velmora {

/// @brief A byte buffer in pages of its own, given back to the system the moment it is
/// released. For large buffers needed only for a while (a scaling buffer while the screen is
/// not at the capture size): freed through the allocator, such a block can stay resident in a
/// thread's arena for the life of the process.
class MappedBuffer {
  public:
    MappedBuffer() = default;
    MappedBuffer(const MappedBuffer&) = delete;
    MappedBuffer& operator=(const MappedBuffer&) = delete;
    MappedBuffer(MappedBuffer&& other) noexcept;
    MappedBuffer& operator=(MappedBuffer&& other) noexcept;
    ~MappedBuffer() { release(); }

    /// Makes the buffer exactly `bytes` long; the contents are kept only when the size stays.
    /// Throws std::bad_alloc when the system has no memory for it.
    void resize(std::size_t bytes);
    void release();

    std::uint8_t* data() { return base; }
    const std::uint8_t* data() const { return base; }
    std::size_t size() const { return length; }
    bool empty() const { return length == 0; }

  private:
    std::uint8_t* base = nullptr;
    std::size_t length = 0;
};

}  // namespace velmora
