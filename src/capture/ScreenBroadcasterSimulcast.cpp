// ScreenBroadcaster's load adaptation and the secondary (720p) stream.

#include <libyuv/scale.h>

#include <algorithm>
#include <cassert>

#include "capture/ScreenBroadcasterCore.h"
#include "ops/DiagLog.h"

namespace velmora {
namespace {

// Scaled frames in flight: one being scaled and the encoder's own bound.
constexpr std::size_t secondaryPoolCapacity = H264Encoder::maxInFlight + 1;

}  // namespace

// True only if no new session and no newer reconfiguration has begun since the caller captured
// these values.
bool ScreenBroadcaster::Core::isConfig(std::uint64_t generation, std::uint64_t config) const {
    std::lock_guard lock(lifecycleLock);
    return sessionGeneration == generation && configGeneration == config;
}

// Called when the peer count or delivery mode changes. It clamps the count to at least 1, advances
// configGeneration so older queued moves and reconfigurations drop out, and recomputes size, rate
// and bitrate from the native size. When the size is unchanged or no stream exists, only the
// bitrate is updated. Otherwise the new size is recorded at once, and capture and encoder are
// reconfigured on the control queue.
void ScreenBroadcaster::Core::updatePeerLoad(int peerCount, bool isMulticast) {
    int nativeWidth = 0;
    int nativeHeight = 0;
    CaptureDimensions current;
    BroadcastQuality chosenQuality = BroadcastQuality::high;
    std::uint64_t generation = 0;
    std::uint64_t config = 0;
    std::shared_ptr<DisplayStream> target;
    {
        std::lock_guard lock(lifecycleLock);
        activePeerCount = std::max(peerCount, 1);
        activeIsMulticast = isMulticast;
        nativeWidth = activeNativeWidth;
        nativeHeight = activeNativeHeight;
        current = {activeWidth, activeHeight, activeFPS};
        chosenQuality = quality;
        generation = sessionGeneration;
        // A pre-increment, so config already holds the new value; switchDisplay reaches the same
        // value with a post-increment plus 1.
        config = ++configGeneration;
        target = stream;
        // The computations below use the clamped count, so a count of 0 is planned as 1 peer.
        peerCount = activePeerCount;
    }
    // Applied even when the size stays the same.
    h264Encoder.setKeyframeInterval(isMulticast ? multicastKeyframeInterval
                                                : unicastKeyframeInterval);
    const CaptureDimensions next =
        computeCaptureDimensions(nativeWidth, nativeHeight, chosenQuality, peerCount, isMulticast);
    const int bitrate = computeTargetBitrate(next.width, next.height, next.fps, chosenQuality,
                                             peerCount, isMulticast);
    if (next == current || !target) {
        h264Encoder.updateBitrate(bitrate);
        return;
    }
    {
        std::lock_guard lock(lifecycleLock);
        // Checked again because the computation ran unlocked. If a newer update or switch
        // happened, it owns the active size and this call stops.
        if (sessionGeneration != generation || configGeneration != config) return;
        activeWidth = next.width;
        activeHeight = next.height;
        activeFPS = next.fps;
    }
    std::weak_ptr<Core> weak = weak_from_this();
    env.controlQueue->post([weak, generation, config, next, bitrate, isMulticast, target] {
        if (auto self = weak.lock())
            self->reconfigure(generation, config, next, bitrate, isMulticast, target);
    });
}

// Runs on the control queue. Staleness is checked before and after updateConfiguration, which runs
// without the lock, so a request superseded during that call does not restart the encoder at an
// outdated size.
void ScreenBroadcaster::Core::reconfigure(std::uint64_t generation, std::uint64_t config,
                                          CaptureDimensions dims, int bitrate, bool isMulticast,
                                          std::shared_ptr<DisplayStream> target) {
    if (!isConfig(generation, config)) return;
    // A failed update leaves the capture at its old size; the encoder crops or skips frames
    // that do not fit until the next re-plan, which is what a failed update can give.
    static_cast<void>(
        target->updateConfiguration(CaptureConfiguration::make(dims.width, dims.height, dims.fps)));
    if (!isConfig(generation, config)) return;
    startPrimaryEncoder(dims, bitrate, isMulticast);
    int peers = 1;
    {
        std::lock_guard lock(lifecycleLock);
        peers = activePeerCount;
    }
    DiagLog::log("多機自適應切換: " + std::to_string(dims.width) + "x" +
                 std::to_string(dims.height) + " @" + std::to_string(dims.fps) + "fps, " +
                 std::to_string(bitrate / 1000) + "kbps (peers=" + std::to_string(peers) + ")");
}

// Records arming and the secondary stream's state. When a running stream's secondary goes from
// inactive to active, it marks a keyframe as needed, sizes the secondary from the native size,
// starts the encoder on the secondary queue and pushes the latest frame for a forced keyframe. The
// encoder is stopped only when simulcast is both disarmed and inactive.
void ScreenBroadcaster::Core::setSimulcast(bool armed, bool secondaryActive) {
    bool wasActive = false;
    bool hasStream = false;
    std::uint64_t generation = 0;
    Dimensions size;
    {
        std::lock_guard lock(lifecycleLock);
        wasActive = secondary.streamActive;
        simulcastArmed = armed;
        secondary.streamActive = secondaryActive;
        if (!wasActive && secondaryActive) secondary.needsKeyframe = true;
        hasStream = stream != nullptr;
        generation = sessionGeneration;
        if (secondaryActive && hasStream) {
            size = computeSecondaryDimensions(activeNativeWidth, activeNativeHeight);
            activeSecondaryWidth = size.width;
            activeSecondaryHeight = size.height;
            activeSecondaryFPS = secondaryFPS;
        }
    }
    if (secondaryActive && hasStream) {
        std::weak_ptr<Core> weak = weak_from_this();
        // ensureSecondaryEncoder must run on the secondary queue, so the start is posted there.
        env.secondaryQueue->post([weak, generation, size, wasActive] {
            auto self = weak.lock();
            if (!self || !self->isSession(generation)) return;
            self->ensureSecondaryEncoder(size);
            if (!wasActive) self->secondaryEncoder.requestKeyframe();
        });
        if (!wasActive) requestSecondaryKeyframe();
    } else if (!armed && !secondaryActive) {
        stopSecondaryStream();
    }
}

// Leaves a running encoder alone when the size matches; otherwise it starts the encoder, and if
// the start fails it returns without touching the pool. The pool is rebuilt only when its size
// differs. Its capacity covers one frame being scaled plus the encoder's in-flight bound.
void ScreenBroadcaster::Core::ensureSecondaryEncoder(Dimensions size) {
    assert(env.secondaryQueue->isCurrent());
    if (secondaryEncoderRunning && secondaryPoolWidth == size.width &&
        secondaryPoolHeight == size.height) {
        return;
    }
    if (!secondaryEncoder.start(size.width, size.height, secondaryFPS, secondaryBitrate,
                                secondaryKeyframeInterval, secondaryOutput())) {
        return;
    }
    secondaryEncoderRunning = true;
    secondaryRunningView = true;
    if (!secondaryPixelPool || secondaryPoolWidth != size.width ||
        secondaryPoolHeight != size.height) {
        secondaryPixelPool = VideoFramePool::make(size.width, size.height, secondaryPoolCapacity);
        secondaryPoolWidth = size.width;
        secondaryPoolHeight = size.height;
    }
    DiagLog::log("同播 Secondary 720p 編碼器就緒（" + std::to_string(size.width) + "x" +
                 std::to_string(size.height) + " @" + std::to_string(secondaryFPS) + "fps, " +
                 std::to_string(secondaryBitrate / 1000) + "kbps）");
}

// Asks the encoder for a keyframe and marks one as needed for pacing. It then re-dispatches the
// latest captured frame with forced set, so the keyframe can go out without waiting for the next
// capture.
void ScreenBroadcaster::Core::requestSecondaryKeyframe() {
    secondaryEncoder.requestKeyframe();
    {
        std::lock_guard lock(lifecycleLock);
        secondary.needsKeyframe = true;
    }
    std::weak_ptr<Core> weak = weak_from_this();
    // latestPixelBuffer belongs to the capture queue, so it is read there.
    env.captureQueue->post([weak] {
        auto self = weak.lock();
        if (self && self->latestPixelBuffer)
            self->dispatchSecondary(self->latestPixelBuffer, std::nullopt, self->now(), true);
    });
}

// Stops the encoder and clears the atomic view from the calling thread. The pool and flags that
// belong to the secondary queue are reset on that queue.
void ScreenBroadcaster::Core::stopSecondaryStream() {
    secondaryEncoder.stop();
    secondaryRunningView = false;
    std::weak_ptr<Core> weak = weak_from_this();
    env.secondaryQueue->post([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->secondaryEncoderRunning = false;
        self->secondaryPixelPool.reset();
        self->secondaryPoolWidth = 0;
        self->secondaryPoolHeight = 0;
    });
}

// Runs on the capture queue. Under lifecycleLock, pacing learns whether a stream exists and
// decides whether this frame goes to the secondary stream and whether as a keyframe; only
// requestSecondaryKeyframe passes forced as true. The target size is taken from the native size at
// dispatch time.
void ScreenBroadcaster::Core::dispatchSecondary(std::shared_ptr<const VideoFrame> frame,
                                                std::optional<std::uint64_t> pts, double time,
                                                bool forced) {
    SecondaryPacing::Decision decision;
    std::uint64_t generation = 0;
    Dimensions size;
    {
        std::lock_guard lock(lifecycleLock);
        secondary.hasStream = stream != nullptr;
        decision = secondary.decide(time, forced);
        if (!decision.dispatch) return;
        generation = sessionGeneration;
        size = computeSecondaryDimensions(activeNativeWidth, activeNativeHeight);
    }
    std::weak_ptr<Core> weak = weak_from_this();
    env.secondaryQueue->post([weak, generation, frame = std::move(frame), pts, decision, size] {
        if (auto self = weak.lock())
            self->encodeSecondary(generation, frame, pts, decision.keyframe, size);
    });
}

// Runs on the secondary queue. It starts the encoder lazily for the given size, takes a pooled
// frame, scales the NV12 source into it with bilinear filtering, and encodes it with the given
// pts. A stale session, an encoder that is not running, an exhausted pool or a scaling failure
// each drop the frame.
void ScreenBroadcaster::Core::encodeSecondary(std::uint64_t generation,
                                              const std::shared_ptr<const VideoFrame>& frame,
                                              std::optional<std::uint64_t> pts, bool keyframe,
                                              Dimensions size) {
    if (!isSession(generation)) return;
    ensureSecondaryEncoder(size);
    if (!secondaryPixelPool || !secondaryEncoderRunning) return;
    std::shared_ptr<VideoFrame> scaled = secondaryPixelPool->acquire();
    if (!scaled) return;  // every scaled frame is still with the encoder: drop this one
    const int status = libyuv::NV12Scale(
        frame->dataY(), frame->strideY, frame->dataUV(), frame->strideUV, frame->width,
        frame->height, scaled->dataY(), scaled->strideY, scaled->dataUV(), scaled->strideUV,
        scaled->width, scaled->height, libyuv::kFilterBilinear);
    // libyuv returns 0 on success; any other value drops this frame.
    if (status != 0) return;
    // The scaled frame keeps the source's capture timestamp.
    scaled->timestampMicros = frame->timestampMicros;
    // Requested just before this frame's encode.
    if (keyframe) secondaryEncoder.requestKeyframe();
    secondaryEncoder.encode(std::move(scaled), pts);
}

}  // namespace velmora
