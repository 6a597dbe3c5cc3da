#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmora {

/// @brief A picture in 32-bit pixels with bytes B, G, R, A in memory (the X server's own
/// little-endian layout, Qt's Format_RGB32/ARGB32 and libyuv's "ARGB").
struct BgraImage {
    int width = 0;
    int height = 0;
    int stride = 0;                    // bytes per row, >= 4 * width
    std::vector<std::uint8_t> pixels;  // stride * height bytes

    void allocate(int w, int h) {
        width = w;
        height = h;
        stride = 4 * w;
        pixels.assign(static_cast<std::size_t>(stride) * h, 0);
    }
    std::uint8_t* row(int y) { return pixels.data() + static_cast<std::size_t>(stride) * y; }
    const std::uint8_t* row(int y) const {
        return pixels.data() + static_cast<std::size_t>(stride) * y;
    }
};

/// @brief A writable view of 32-bit B, G, R, A pixels owned elsewhere.
struct BgraView {
    std::uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;

    std::uint8_t* row(int y) const { return data + static_cast<std::ptrdiff_t>(stride) * y; }
};

}  // namespace velmora
