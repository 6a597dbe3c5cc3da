#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace velmora {

/// @brief One input of a parity computation: its bytes, zero-padded to whatever length is asked.
struct XorSource {
    const std::uint8_t* data;
    std::size_t size;
};

/// dst[0, length) = XOR of every source, each zero-padded (or cut) to `length`. The common part
/// is gathered column by column, 16 bytes at a time, so each source is read once and `dst` is
/// written once; the tails of longer sources are folded in afterwards. Linear in the input size
/// whatever the mix of lengths.
void xorSources(std::uint8_t* dst, std::size_t length, std::span<const XorSource> sources);

/// dst ^= src over `size` bytes, 16 at a time.
void xorInto(std::uint8_t* dst, const std::uint8_t* src, std::size_t size);

}  // namespace velmora
