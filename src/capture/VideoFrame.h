#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace velmora {

/// @brief One NV12 picture: a full-size luma plane and a half-size plane of interleaved
/// Cb/Cr pairs, with even dimensions. The screen source fills it; the encoders read it.
struct VideoFrame {
    int width = 0;
    int height = 0;
    int strideY = 0;                    // bytes per luma row, >= width
    int strideUV = 0;                   // bytes per chroma row (width/2 CbCr pairs), >= width
    std::uint64_t timestampMicros = 0;  // monotonic capture time
    std::vector<std::uint8_t> planeY;   // strideY * height bytes
    std::vector<std::uint8_t> planeUV;  // strideUV * height / 2 bytes

    std::uint8_t* dataY() { return planeY.data(); }
    std::uint8_t* dataUV() { return planeUV.data(); }
    const std::uint8_t* dataY() const { return planeY.data(); }
    const std::uint8_t* dataUV() const { return planeUV.data(); }

    /// Allocates the planes for the given even size (rows padded to 64 bytes).
    void allocate(int width, int height);
};

/// @brief A small pool of same-sized frames. A frame handed out returns to the pool when its
/// last reference goes, so the capture path allocates nothing per frame. The pool may die
/// before its frames; they are then simply freed.
class VideoFramePool : public std::enable_shared_from_this<VideoFramePool> {
  public:
    static std::shared_ptr<VideoFramePool> make(int width, int height, std::size_t capacity);

    /// A frame of the pool's size, or null when `capacity` frames are already out.
    std::shared_ptr<VideoFrame> acquire();

    int width() const { return frameWidth; }
    int height() const { return frameHeight; }
    std::size_t outstanding() const;

  private:
    VideoFramePool(int width, int height, std::size_t capacity);
    void recycle(VideoFrame* frame);

    const int frameWidth;
    const int frameHeight;
    const std::size_t capacity;
    mutable std::mutex mutex;
    std::vector<std::unique_ptr<VideoFrame>> idle;  // guarded by mutex
    std::size_t out = 0;                            // guarded by mutex
};

}  // namespace velmora
