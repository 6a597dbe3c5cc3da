#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "LibavDecoders.h"

namespace velmora::glass {

/// @brief A time stamp drawn as a strip of black and white blocks that survives H.264 at a
/// screen-sharing bit rate: two rows of 34 blocks of 32 x 32 pixels (whole macroblocks when
/// the strip sits on the 16-pixel grid). Each row begins with a white guard block and ends
/// with a black one; between them the 32 bits of the row, most significant first: 48 bits of
/// the monotonic clock in microseconds followed by their CRC-16. A picture caught while the
/// strip was being redrawn (two stamps mixed), or damaged by the encoder, fails the guards,
/// a block's contrast or the checksum and reads as nothing.
struct TimeStrip {
    static constexpr int block = 32;
    static constexpr int columns = 34;  // guard, 32 bits, guard
    static constexpr int rows = 2;
    static constexpr int width = columns * block;
    static constexpr int height = rows * block;
    /// Where the strip is drawn on the screen (on the macroblock grid).
    static constexpr int left = 64;
    static constexpr int top = 16;

    /// The strip for `micros` as 0x00RRGGBB pixels, `width` x `height`, row by row.
    static std::vector<std::uint32_t> draw(std::uint64_t micros);

    /// The stamp in a decoded picture of a screen `screenWidth` pixels wide (the picture may
    /// be scaled); nothing when the strip is not there whole.
    static std::optional<std::uint64_t> read(const av::PictureView& picture, int screenWidth);

    static std::uint16_t crc16(std::uint64_t micros);
};

}  // namespace velmora::glass
