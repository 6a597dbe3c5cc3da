// ScreenBroadcaster's capture-queue work: captured frames, the keepalive timer, keyframe
// requests and preview pictures.

#include <cassert>
#include <chrono>

#include "capture/FrameConverter.h"
#include "capture/ScreenBroadcasterCore.h"

namespace velmora {

// Runs on the capture queue for each captured frame. It records the frame as the latest, encodes
// it with its capture timestamp, offers it to secondary pacing and passes it to the preview
// throttle. Clearing didSendStaticRefinement lets the next still period earn one more refinement
// encode.
void ScreenBroadcaster::Core::handleFrame(std::uint64_t generation,
                                          std::shared_ptr<const VideoFrame> frame) {
    assert(env.captureQueue->isCurrent());
    if (!frame || !isSession(generation)) return;
    const double time = now();
    latestPixelBuffer = frame;
    lastCaptureTime = time;
    lastEncodeActivityTime = time;
    didSendStaticRefinement = false;
    // A keyframe requested while frames were arriving is carried by this frame.
    if (pendingKeyframeOnIdle) {
        pendingKeyframeOnIdle = false;
        h264Encoder.requestKeyframe();
    }
    h264Encoder.encode(frame, frame->timestampMicros);
    dispatchSecondary(frame, frame->timestampMicros, time, false);
    makePreview(frame, time);
}

// Runs on the capture queue, which alone touches lastPreviewTimestamp. It returns early when no
// preview callback is set, when less than previewInterval has passed, or while an earlier
// conversion has not yet reached the main loop. The BGRA conversion runs on the preview queue, and
// the in-flight flag is cleared on the main loop before the callback runs.
void ScreenBroadcaster::Core::makePreview(const std::shared_ptr<const VideoFrame>& frame,
                                          double time) {
    {
        std::lock_guard lock(callbackLock);
        if (!onPreviewImage) return;
    }
    if (time - lastPreviewTimestamp < previewInterval) return;
    {
        std::lock_guard lock(previewLock);
        if (previewInFlight) return;
        previewInFlight = true;
    }
    lastPreviewTimestamp = time;
    std::weak_ptr<Core> weak = weak_from_this();
    env.previewQueue->post([weak, frame] {
        // Checked before converting, so a destroyed core costs no conversion.
        if (!weak.lock()) return;
        auto image = std::make_shared<const PreviewImage>(FrameConverter::toBgra(*frame));
        auto self = weak.lock();
        if (!self) return;
        self->onMain([weak, image] {
            auto owner = weak.lock();
            if (!owner) return;
            {
                std::lock_guard lock(owner->previewLock);
                owner->previewInFlight = false;
            }
            PreviewCallback callback;
            {
                std::lock_guard lock(owner->callbackLock);
                callback = owner->onPreviewImage;
            }
            if (callback) callback(image);
        });
    });
}

// Creates the repeating timer first, then installs it only if the session is still the one it was
// made for. A timer it replaces, or a new timer that ended up unused, is cancelled outside
// lifecycleLock.
void ScreenBroadcaster::Core::startKeepaliveTimer(std::uint64_t generation) {
    std::weak_ptr<Core> weak = weak_from_this();
    const auto tick = std::chrono::duration_cast<EventLoop::Duration>(
        std::chrono::duration<double>(keepaliveTick));
    const EventLoop::TimerId timer = env.captureQueue->repeatEvery(tick, [weak, generation] {
        if (auto self = weak.lock()) self->runKeepalive(generation);
    });
    std::optional<EventLoop::TimerId> replaced;
    bool installed = false;
    {
        std::lock_guard lock(lifecycleLock);
        if (sessionGeneration == generation) {
            replaced = std::exchange(keepaliveTimer, timer);
            installed = true;
        }
    }
    if (replaced) env.captureQueue->cancel(*replaced);
    if (!installed) env.captureQueue->cancel(timer);
}

// Priorities run in order. A pending keyframe wins. Next comes one static-refinement encode once
// the screen has been still for staticRefinementDelay. Last comes a keepalive encode when nothing
// was encoded for the unicast or multicast spacing. Only the keepalive path also feeds the
// secondary stream, and nothing happens before the first frame has been captured.
void ScreenBroadcaster::Core::runKeepalive(std::uint64_t generation) {
    bool multicast = false;
    {
        std::lock_guard lock(lifecycleLock);
        if (sessionGeneration != generation) return;
        multicast = activeIsMulticast;
    }
    if (!latestPixelBuffer) return;
    const double time = now();
    if (pendingKeyframeOnIdle) {
        pendingKeyframeOnIdle = false;
        h264Encoder.requestKeyframe();
        lastEncodeActivityTime = time;
        h264Encoder.encode(latestPixelBuffer);
        return;
    }
    if (!didSendStaticRefinement && time - lastCaptureTime >= staticRefinementDelay) {
        // A screen that stops changing is encoded once more, so the last change settles at
        // full quality 0.22 s to 0.47 s after it.
        didSendStaticRefinement = true;
        lastEncodeActivityTime = time;
        h264Encoder.encode(latestPixelBuffer);
        return;
    }
    const double spacing = multicast ? multicastKeepaliveInterval : unicastKeepaliveInterval;
    if (time - lastEncodeActivityTime >= spacing) {
        lastEncodeActivityTime = time;
        h264Encoder.encode(latestPixelBuffer);
        dispatchSecondary(latestPixelBuffer, std::nullopt, time, false);
    }
}

// Asks the encoder for a keyframe, then continues on the capture queue. If capture has been quiet
// for quietScreenInterval, it encodes the latest frame now, since no new frame may come to carry
// the keyframe. Otherwise it marks the next frame to request one again.
void ScreenBroadcaster::Core::requestKeyframe() {
    h264Encoder.requestKeyframe();
    std::weak_ptr<Core> weak = weak_from_this();
    env.captureQueue->post([weak] {
        auto self = weak.lock();
        if (!self) return;
        const double time = self->now();
        if (self->latestPixelBuffer && time - self->lastCaptureTime >= quietScreenInterval) {
            self->lastEncodeActivityTime = time;
            self->h264Encoder.encode(self->latestPixelBuffer);
        } else {
            self->pendingKeyframeOnIdle = true;
        }
    });
}

// Spaces congestion keyframes by one of three intervals: multicast, fewer than three unicast
// peers, or three or more. For example, 2 unicast peers use the small spacing. The timestamp is
// checked and updated under one lock, so two racing calls cannot both pass.
void ScreenBroadcaster::Core::requestCongestionKeyframe() {
    const double time = now();
    {
        std::lock_guard lock(lifecycleLock);
        const double spacing = activeIsMulticast     ? multicastCongestionSpacing
                               : activePeerCount < 3 ? smallUnicastCongestionSpacing
                                                     : largeUnicastCongestionSpacing;
        if (time - lastCongestionKeyframeTime < spacing) return;
        lastCongestionKeyframeTime = time;
    }
    requestKeyframe();
}

}  // namespace velmora
