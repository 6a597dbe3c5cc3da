#pragma once

#include <cstdint>
#include <vector>

#include "capture/BgraImage.h"
#include "capture/VideoFrame.h"
#include "platform/MappedBuffer.h"

namespace velmora {

/// @brief A cursor picture: 32-bit words 0xAARRGGBB with premultiplied alpha (the XFixes
/// and Render convention), and the hotspot the pointer position refers to.
struct CursorImage {
    int width = 0;
    int height = 0;
    int xhot = 0;
    int yhot = 0;
    std::vector<std::uint32_t> pixels;  // width * height words, row by row
};

/// @brief Buffers a conversion keeps between frames, so the steady state allocates nothing.
/// They are let go once the picture has the output size again (a screen back at its own
/// size after a resize does not keep a frame-sized buffer for good).
struct ConversionScratch {
    MappedBuffer scaled;  // the picture at the output size, 4 * width bytes a row
    MappedBuffer planes;  // I420 planes for the 3/4 path

    void release() {
        scaled.release();
        planes.release();
    }
};

/// @brief The pixel work of the screen source, on plain buffers: the cursor blend, BGRA to
/// NV12 with scaling, and scaled stills. NV12 here is BT.601 video range, the matrix libyuv
/// converts with; the encoder signals the same.
class FrameConverter {
  public:
    /// Blends the cursor into the picture with its hotspot at (x, y), picture coordinates.
    static void compositeCursor(const BgraView& picture, const CursorImage& cursor, int x, int y);

    /// Converts the picture into `frame` (its allocated size), scaled to fit whole with black
    /// bars where the shapes differ.
    static void toNV12(const BgraView& picture, VideoFrame& frame, ConversionScratch& scratch);

    /// A `width` x `height` copy of the picture, fitted whole with black bars.
    static BgraImage scaled(const BgraView& picture, int width, int height);

    /// The frame as BGRA pixels of the same size (previews, checks).
    static BgraImage toBgra(const VideoFrame& frame);
};

}  // namespace velmora
