#pragma once

#include <memory>
#include <vector>

#include "capture/VideoFrame.h"

namespace velmora::bench {

/// A synthetic screen recording for encoder measurements: a gradient desktop with a static
/// text window and a document window whose text scrolls at 240 px/s for the first 60 % of
/// the clip; the rest is a static period (every frame is the same picture, shared).
struct ScreenLikeClip {
    int width = 0;
    int height = 0;
    int fps = 0;
    int scrollingFrames = 0;  // the frames before the static period
    std::vector<std::shared_ptr<const VideoFrame>> frames;

    double seconds() const { return fps > 0 ? static_cast<double>(frames.size()) / fps : 0; }

    static ScreenLikeClip make(int width, int height, int fps, double seconds);
};

}  // namespace velmora::bench
