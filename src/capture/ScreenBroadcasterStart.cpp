// The start task of ScreenBroadcaster and the encoders' output.

#include <cstdlib>

#include "capture/CaptureGeometry.h"
#include "capture/ScreenBroadcasterCore.h"
#include "media/MediaPayload.h"
#include "ops/DiagLog.h"

namespace velmora {
namespace {

const char* boolText(bool value) {
    return value ? "true" : "false";
}

std::string environmentText(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The display chosen for a start: the selected one when listed, else the first (which then
// becomes the selection).
std::optional<CaptureDisplay> chooseDisplay(const std::vector<CaptureDisplay>& displays,
                                            std::optional<std::uint32_t>& selected) {
    for (const CaptureDisplay& display : displays) {
        if (selected && display.id == *selected) return display;
    }
    if (displays.empty()) return std::nullopt;
    selected = displays.front().id;
    return displays.front();
}

}  // namespace

// Multicast and unicast starts differ here only in keyframe interval. Encoded units go through
// primaryOutput, so they reach deliver as StreamTier::primary.
bool ScreenBroadcaster::Core::startPrimaryEncoder(const CaptureDimensions& dims, int bitrate,
                                                  bool isMulticast) {
    return h264Encoder.start(dims.width, dims.height, dims.fps, bitrate,
                             isMulticast ? multicastKeyframeInterval : unicastKeyframeInterval,
                             primaryOutput());
}

// Each block that touches shared state rechecks sessionGeneration under lifecycleLock. If a stop
// or a newer start bumps the generation mid-run, this task returns without touching the newer
// session. The order is: permission preflight, display list, filter and geometry, encoder, sound
// probe, capture, and last publishing the stream and posting completion to main.
void ScreenBroadcaster::Core::runStart(std::uint64_t generation,
                                       const std::function<void()>& completion,
                                       const MessageCallback& onError) {
    if (!isSession(generation)) return;
    if (CaptureStatus access = env.displaySource->preflight(); !access) {
        // Only a missing X display is told apart. Any other preflight failure is taken to mean X
        // is reachable when the guidance text is built.
        const bool xReachable = access.error().code != CaptureError::Code::noXDisplay;
        reportError(generation,
                    permissionMessage(env.displaySource->permissionGuidance(),
                                      environmentText("WAYLAND_DISPLAY"), xReachable),
                    onError);
        return;
    }
    auto listed = env.displaySource->displays();
    // Nothing is running yet, but failStart still stops the sound session and the encoder before
    // it reports.
    if (!listed) return failStart(generation, listed.error().description, onError);

    std::optional<CaptureDisplay> display;
    {
        // The lock is dropped between blocks because listing and filter building run unlocked,
        // which is why each block checks the generation again.
        std::lock_guard lock(lifecycleLock);
        if (sessionGeneration != generation) return;
        availableDisplays = listed.value();
        // If the selected display is no longer listed, selectedDisplayID is overwritten with the
        // first display, so later starts keep that one. For example, selection 7 with displays
        // {3,5} gives display 3 and selection 3.
        display = chooseDisplay(availableDisplays, selectedDisplayID);
    }
    if (!display) return reportError(generation, "未找到可廣播的顯示器。", onError);

    ShareableContent content{listed.value(), {}, {}};
    const CaptureFilter filter =
        ContentFilter::makeCaptureFilter(*display, &content, env.filterContext);
    const NativePixelDimensions native = CaptureGeometry::nativePixelDimensions(*display);

    CaptureDimensions dims;
    std::uint64_t config = 0;
    int peers = 1;
    bool multicast = false;
    BroadcastQuality chosenQuality = BroadcastQuality::high;
    {
        std::lock_guard lock(lifecycleLock);
        if (sessionGeneration != generation) return;
        activeFilter = filter;
        activeNativeWidth = native.width;
        activeNativeHeight = native.height;
        peers = activePeerCount;
        multicast = activeIsMulticast;
        chosenQuality = quality;
        // Peers and multicast are read in the same locked block as the dimensions. config records
        // configGeneration so that a peer change made while capture starts can be detected
        // afterwards.
        dims = computeCaptureDimensions(native.width, native.height, quality, peers, multicast);
        activeWidth = dims.width;
        activeHeight = dims.height;
        activeFPS = dims.fps;
        config = configGeneration;
    }
    const int bitrate =
        computeTargetBitrate(dims.width, dims.height, dims.fps, chosenQuality, peers, multicast);
    // A failed encoder start goes through failStart, which clears any stream or timer left for
    // this generation.
    if (!startPrimaryEncoder(dims, bitrate, multicast)) {
        return failStart(generation, "H.264 編碼器無法啟動", onError);
    }
    // The kbps figure uses integer division, so a bitrate of 2500999 logs as 2500kbps.
    DiagLog::log("廣播啟動 H.264 硬編: " + std::to_string(dims.width) + "x" +
                 std::to_string(dims.height) + " @" + std::to_string(dims.fps) + "fps, " +
                 std::to_string(bitrate / 1000) + "kbps (peers=" + std::to_string(peers) +
                 ", multicast=" + boolText(multicast) + ")");

    // Sound first: when it cannot be recorded the broadcast goes on with the picture alone.
    bool audio = true;
    // With no probe installed, audio stays true and sound is assumed available.
    if (env.probeSystemSound) {
        if (CaptureStatus sound = env.probeSystemSound(); !sound) {
            DiagLog::log("SCStream 含音訊啟動異常 (" + sound.error().description +
                         ")，自動降級純畫面重試");
            soundCast.detachSystemSound();
            audio = false;
        }
    }
    auto started = env.displaySource->startCapture(
        filter, CaptureConfiguration::make(dims.width, dims.height, dims.fps), env.captureQueue,
        streamHandlers(generation));
    if (!started) return failStart(generation, started.error().description, onError);
    // The stream stays local until it is published under the lock below.
    std::shared_ptr<DisplayStream> running = std::move(started).value();

    bool current = false;
    bool replan = false;
    {
        std::lock_guard lock(lifecycleLock);
        current = sessionGeneration == generation;
        if (current) {
            stream = running;
            hasAudioOutput = audio;
            // For example, if configGeneration was 4 when dims were computed and is now 5, the
            // load is replanned with the fresh peer count and multicast flag.
            replan = configGeneration != config;
            peers = activePeerCount;
            multicast = activeIsMulticast;
        }
    }
    if (!current) {
        // A newer start or a stop owns the encoder and the sound session now; only the
        // capture this task made is its own to end.
        running->stop();
        return;
    }
    if (replan) updatePeerLoad(peers, multicast);
    startKeepaliveTimer(generation);
    // The weak pointer keeps the posted task from holding Core alive. completion is skipped if the
    // session changed before main runs it.
    std::weak_ptr<Core> weak = weak_from_this();
    onMain([weak, generation, completion] {
        auto self = weak.lock();
        if (self && self->isSession(generation) && completion) completion();
    });
}

// The log line is written even for a stale generation; everything after the generation check is
// skipped then. The timer and stream are taken out under the lock and stopped outside it.
void ScreenBroadcaster::Core::failStart(std::uint64_t generation, const std::string& description,
                                        const MessageCallback& onError) {
    DiagLog::log("屏幕捕獲失敗: " + description);
    std::shared_ptr<DisplayStream> oldStream;
    std::optional<EventLoop::TimerId> oldTimer;
    {
        std::lock_guard lock(lifecycleLock);
        if (sessionGeneration != generation) return;
        oldTimer = std::exchange(keepaliveTimer, std::nullopt);
        oldStream = std::exchange(stream, nullptr);
        hasAudioOutput = false;
    }
    if (oldTimer) env.captureQueue->cancel(*oldTimer);
    if (oldStream) oldStream->stop();
    soundCast.stopSession();
    h264Encoder.stop();
    reportError(generation, "屏幕捕獲失敗：" + description + "\n請確認已授權「屏幕錄製」後重試。",
                onError);
}

// The generation is checked now and again on main, because a stop can land between posting and
// running. The per-call onError runs before the stored onStartError, which is copied under
// callbackLock so it is called without holding the lock.
void ScreenBroadcaster::Core::reportError(std::uint64_t generation, const std::string& message,
                                          const MessageCallback& onError) {
    if (!isSession(generation)) return;
    std::weak_ptr<Core> weak = weak_from_this();
    onMain([weak, generation, message, onError] {
        auto self = weak.lock();
        if (!self || !self->isSession(generation)) return;
        MessageCallback startError;
        {
            std::lock_guard lock(self->callbackLock);
            startError = self->onStartError;
        }
        if (onError) onError(message);
        if (startError) startError(message);
    });
}

// The frame handler carries this start's generation so handleFrame can tell frames of an older
// session apart.
DisplayStreamHandlers ScreenBroadcaster::Core::streamHandlers(std::uint64_t generation) {
    std::weak_ptr<Core> weak = weak_from_this();
    DisplayStreamHandlers handlers;
    handlers.onFrame = [weak, generation](std::shared_ptr<VideoFrame> frame) {
        if (auto self = weak.lock()) self->handleFrame(generation, std::move(frame));
    };
    // The session keeps its last picture alive with keepalive frames; a capture that ends on
    // its own is only logged, as a stopped system capture is.
    handlers.onError = [](const CaptureError& error) {
        DiagLog::log("屏幕捕獲中斷: " + error.description);
    };
    return handlers;
}

// The unit is packed once and the same bytes go to both consumers. onFrame receives only the
// primary tier, while the simulcast callback receives every tier. All callbacks are copied under
// callbackLock and invoked after it is released.
void ScreenBroadcaster::Core::deliver(StreamTier tier, const Bytes& accessUnit, bool key,
                                      const std::optional<Bytes>& sps,
                                      const std::optional<Bytes>& pps) {
    std::optional<ByteSpan> spsSpan;
    std::optional<ByteSpan> ppsSpan;
    if (sps) spsSpan = ByteSpan(*sps);
    if (pps) ppsSpan = ByteSpan(*pps);
    const Bytes packed = MediaPayload::packH264Frame(accessUnit, key, spsSpan, ppsSpan);
    FrameCallback frame;
    SimulcastFrameCallback simulcast;
    FrameTimingCallback timing;
    {
        std::lock_guard lock(callbackLock);
        if (tier == StreamTier::primary) frame = onFrame;
        simulcast = onSimulcastFrame;
        timing = onFrameTiming;
    }
    // Timing is reported before either frame callback runs.
    if (timing) timing(tier, H264Encoder::callbackTimestampMicros());
    if (frame) frame(packed);
    if (simulcast) simulcast(tier, packed);
}

// Through the weak pointer, an encoder still holding this callback drops its units once Core is
// gone.
H264Encoder::EncodedCallback ScreenBroadcaster::Core::primaryOutput() {
    std::weak_ptr<Core> weak = weak_from_this();
    return [weak](Bytes unit, bool key, std::optional<Bytes> sps, std::optional<Bytes> pps) {
        if (auto self = weak.lock()) self->deliver(StreamTier::primary, unit, key, sps, pps);
    };
}

H264Encoder::EncodedCallback ScreenBroadcaster::Core::secondaryOutput() {
    std::weak_ptr<Core> weak = weak_from_this();
    return [weak](Bytes unit, bool key, std::optional<Bytes> sps, std::optional<Bytes> pps) {
        if (auto self = weak.lock()) self->deliver(StreamTier::secondary, unit, key, sps, pps);
    };
}

}  // namespace velmora
