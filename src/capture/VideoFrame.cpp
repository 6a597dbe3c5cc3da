/*
 * Lays out NV12 frames and recycles them through a bounded pool. acquire hands out a shared_ptr
 * whose deleter either returns the frame to the idle list or frees it once the pool is gone. out
 * counts frames handed out and not yet returned, and it is capped at capacity.
 */
#include "capture/VideoFrame.h"

#include <cassert>

namespace velmora {
namespace {
int paddedStride(int width) {
    // Rounds up to a multiple of 64: 1366 becomes 1408, and 1920 stays 1920.
    return (width + 63) & ~63;
}
}  // namespace

void VideoFrame::allocate(int w, int h) {
    assert(w > 0 && h > 0 && w % 2 == 0 && h % 2 == 0);
    width = w;
    height = h;
    strideY = paddedStride(w);
    // Each chroma row holds width/2 Cb/Cr byte pairs, which is width bytes, so it shares the luma
    // stride.
    strideUV = paddedStride(w);
    planeY.assign(static_cast<std::size_t>(strideY) * h, 0);
    // Luma 0 with chroma at the 128 midpoint gives a black, colourless picture until the frame is
    // overwritten.
    planeUV.assign(static_cast<std::size_t>(strideUV) * (h / 2), 128);
}

VideoFramePool::VideoFramePool(int width, int height, std::size_t capacity)
    : frameWidth(width), frameHeight(height), capacity(capacity) {}

std::shared_ptr<VideoFramePool> VideoFramePool::make(int width, int height, std::size_t capacity) {
    return std::shared_ptr<VideoFramePool>(new VideoFramePool(width, height, capacity));
}

std::shared_ptr<VideoFrame> VideoFramePool::acquire() {
    std::unique_ptr<VideoFrame> frame;
    {
        std::lock_guard lock(mutex);
        // A capacity of zero makes every call return null.
        if (out >= capacity) return nullptr;
        ++out;
        if (!idle.empty()) {
            frame = std::move(idle.back());
            idle.pop_back();
        }
    }
    // New frames are allocated outside the lock.
    if (!frame) {
        frame = std::make_unique<VideoFrame>();
        frame->allocate(frameWidth, frameHeight);
    }
    // A reused frame keeps its old pixels; only the timestamp is reset.
    frame->timestampMicros = 0;
    std::weak_ptr<VideoFramePool> owner = weak_from_this();
    return std::shared_ptr<VideoFrame>(frame.release(), [owner](VideoFrame* f) {
        if (auto pool = owner.lock())
            pool->recycle(f);
        else
            delete f;
    });
}

void VideoFramePool::recycle(VideoFrame* frame) {
    std::lock_guard lock(mutex);
    --out;
    idle.emplace_back(frame);
}

std::size_t VideoFramePool::outstanding() const {
    std::lock_guard lock(mutex);
    return out;
}

}  // namespace velmora
