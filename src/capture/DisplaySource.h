#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capture/BgraImage.h"
#include "capture/CaptureDisplay.h"
#include "capture/CaptureError.h"
#include "capture/ContentFilter.h"
#include "capture/VideoFrame.h"
#include "platform/EventLoop.h"

namespace velmora {

/// @brief How a capture stream delivers frames: output size, pacing, buffering, cursor.
struct CaptureConfiguration {
    static constexpr int defaultQueueDepth = 3;
    static constexpr int maximumQueueDepth = 8;
    static constexpr int maximumSide = 16384;

    int width = 1920;  // output size in pixels; odd values are rounded down to even
    int height = 1080;
    /// Frames are at least this far apart (1 / frame rate).
    std::chrono::nanoseconds minimumFrameInterval = frameInterval(30);
    /// Frames the consumer may hold at once; a frame that finds all of them out is skipped.
    int queueDepth = defaultQueueDepth;
    bool showsCursor = true;

    static constexpr std::chrono::nanoseconds frameInterval(int framesPerSecond) {
        return std::chrono::nanoseconds(1'000'000'000LL /
                                        (framesPerSecond > 0 ? framesPerSecond : 1));
    }
    static CaptureConfiguration make(int width, int height, int framesPerSecond) {
        CaptureConfiguration config;
        config.width = width;
        config.height = height;
        config.minimumFrameInterval = frameInterval(framesPerSecond);
        return config;
    }
};

/// @brief Callbacks of a running capture stream, called on the stream's queue.
struct DisplayStreamHandlers {
    /// A new picture (NV12, the configured size, `timestampMicros` = monotonic capture time).
    /// The frame returns to the stream's pool when the last reference goes.
    std::function<void(std::shared_ptr<VideoFrame>)> onFrame;
    /// The stream failed and has stopped (display gone, connection lost, grab refused).
    std::function<void(const CaptureError&)> onError;
};

/// @brief A running capture of one display. Frames come only when the picture changed (or
/// the cursor moved), at most one per minimum frame interval; a static screen delivers
/// nothing after the first frame. Updates take effect from the next frame on, which is
/// captured at once even when the screen is static.
class DisplayStream {
  public:
    virtual ~DisplayStream() = default;

    /// New output size, frame interval, queue depth or cursor setting.
    virtual CaptureStatus updateConfiguration(const CaptureConfiguration& configuration) = 0;
    /// Another display (or other exclusions) without reconnecting to the display server.
    virtual CaptureStatus updateContentFilter(const CaptureFilter& filter) = 0;
    /// Stops capturing; callable from any thread, also from a handler. A frame being
    /// delivered at that moment may still arrive; none is captured afterwards.
    virtual void stop() = 0;

    /// Whether pixels come through shared memory (false: the slower copy through the socket).
    virtual bool usesSharedMemory() const = 0;
};

/// @brief The platform's screen capture: the displays, streams of one display, one-off
/// screenshots and the permission check. Every call may be made from any thread; the
/// synchronous ones talk to the display server and take a few milliseconds.
class DisplaySource {
  public:
    virtual ~DisplaySource() = default;

    /// The capturable displays, primary first, in a stable order.
    virtual CaptureResult<std::vector<CaptureDisplay>> displays() = 0;

    /// Starts capturing the filter's display. Frames and errors are delivered on `queue`
    /// (the broadcaster's serial queue "velmora.screen.capture"), which also runs the capture
    /// work. Updates wait for that queue, so it must be a running queue, not a virtual loop.
    virtual CaptureResult<std::unique_ptr<DisplayStream>> startCapture(
        const CaptureFilter& filter, const CaptureConfiguration& configuration,
        std::shared_ptr<EventLoop> queue, DisplayStreamHandlers handlers) = 0;

    /// One still picture of the filter's display, `width` pixels wide and as high as the
    /// preview rule says, the picture fitted in whole.
    virtual CaptureResult<BgraImage> screenshot(const CaptureFilter& filter, int width,
                                                bool showsCursor = true) = 0;

    /// Whether screen capture works now (the screen-recording permission).
    virtual CaptureStatus preflight() = 0;

    /// Asks the user for the permission where the platform has a dialog for it; otherwise
    /// the same as preflight().
    virtual CaptureStatus requestPermission() { return preflight(); }

    /// What the teacher is told to do when the preflight fails, in place of opening a
    /// settings pane that this platform does not have.
    virtual std::string permissionGuidance() const = 0;

    /// The source for this machine: the portal on a Wayland session, else X11; the
    /// command-line switch "--capture-source=x11|portal" forces one.
    static std::unique_ptr<DisplaySource> makeDefault();
};

}  // namespace velmora
