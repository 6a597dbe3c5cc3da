#pragma once

// Pictures for the encoder and capture tests, and their luma for comparisons.

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "capture/VideoFrame.h"

namespace velmora::testing {

/// A moving picture: a gradient with a box that moves 4 pixels a frame and some texture, so
/// motion and detail are coded; `noisy` adds fresh noise to every frame, so every frame is
/// large.
inline std::shared_ptr<VideoFrame> clipPicture(int width, int height, int index,
                                               bool noisy = false) {
    auto frame = std::make_shared<VideoFrame>();
    frame->allocate(width, height);
    std::mt19937 noise(noisy ? static_cast<unsigned>(index) : 1234u);
    const int boxX = index * 4 % width;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            int value = 40 + (x * 120) / width + (y * 60) / height +
                        static_cast<int>(noise() % (noisy ? 64 : 8));
            if (x >= boxX && x < boxX + width / 5 && y > height / 3 && y < height / 2) value = 230;
            frame->planeY[static_cast<std::size_t>(y) * frame->strideY + x] =
                static_cast<std::uint8_t>(value);
        }
    }
    for (int y = 0; y < height / 2; ++y) {
        for (int x = 0; x < width / 2; ++x) {
            frame->planeUV[static_cast<std::size_t>(y) * frame->strideUV + 2 * x] =
                static_cast<std::uint8_t>(100 + x % 50);
            frame->planeUV[static_cast<std::size_t>(y) * frame->strideUV + 2 * x + 1] = 150;
        }
    }
    return frame;
}

/// The frame's luma rows without their padding.
inline std::vector<std::uint8_t> lumaOf(const VideoFrame& frame) {
    std::vector<std::uint8_t> luma;
    for (int y = 0; y < frame.height; ++y) {
        const auto* row = frame.dataY() + static_cast<std::size_t>(y) * frame.strideY;
        luma.insert(luma.end(), row, row + frame.width);
    }
    return luma;
}

}  // namespace velmora::testing
