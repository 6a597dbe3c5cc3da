/*
 * Owns one anonymous private mapping at a time. Resize and move assignment unmap the old pages
 * before taking new ones, and moves leave the source empty, so a block is unmapped by only one
 * object.
 */
#include "platform/MappedBuffer.h"

#include <sys/mman.h>

#include <new>
#include <utility>

namespace velmora {

MappedBuffer::MappedBuffer(MappedBuffer&& other) noexcept
    : base(std::exchange(other.base, nullptr)), length(std::exchange(other.length, 0)) {}

MappedBuffer& MappedBuffer::operator=(MappedBuffer&& other) noexcept {
    if (this != &other) {
        release();
        base = std::exchange(other.base, nullptr);
        length = std::exchange(other.length, 0);
    }
    return *this;
}

void MappedBuffer::resize(std::size_t bytes) {
    // The same size keeps the mapping and its contents; any other size discards them, and zero
    // leaves the buffer empty without mapping.
    if (bytes == length) return;
    release();
    if (bytes == 0) return;
    void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    base = static_cast<std::uint8_t*>(mapped);
    length = bytes;
}

void MappedBuffer::release() {
    if (base != nullptr) munmap(base, length);
    base = nullptr;
    length = 0;
}

}  // namespace velmora
