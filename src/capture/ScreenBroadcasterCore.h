/*
 * Keeps ScreenBroadcaster's shared state and declares the work that its capture, control,
 * secondary, preview and main queues carry out. Fields are grouped by who may touch them:
 * lifecycleLock guards session, sizing and pacing state, callbackLock guards the callbacks,
 * previewLock guards the preview flag, and the remaining fields belong to one queue. Posted tasks
 * keep a weak reference and re-check sessionGeneration, and where they apply a change also
 * configGeneration. That way work from an ended session or a superseded reconfiguration does
 * nothing. Each captured frame goes from handleFrame to the primary encoder, to secondary pacing
 * and to the preview throttle.
 */
#pragma once

// Internal to ScreenBroadcaster: its state and the work of its queues, shared by the files
// ScreenBroadcaster*.cpp. Queue work holds the core weakly and does nothing once it is gone.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "capture/DisplaySource.h"
#include "capture/H264Encoder.h"
#include "capture/ScreenBroadcaster.h"
#include "sound/SoundCastCapturer.h"

namespace velmora {

// Owned through shared_ptr so that queued tasks can hold weak_from_this() and skip their work once
// the owner has been destroyed.
class ScreenBroadcaster::Core : public std::enable_shared_from_this<ScreenBroadcaster::Core> {
  public:
    explicit Core(Environment environment);
    ~Core();

    // The parts, fixed for the object's life.
    Environment env;
    // Held by reference, so the capturer must outlive the core.
    SoundCastCapturer& soundCast;

    // Callbacks, copied under callbackLock and called outside it.
    mutable std::mutex callbackLock;
    FrameCallback onFrame;
    SimulcastFrameCallback onSimulcastFrame;
    MultiDisplayFrameCallback onMultiDisplayFrame;
    MessageCallback onStartError;
    PreviewCallback onPreviewImage;
    FrameTimingCallback onFrameTiming;

    // Guarded by lifecycleLock.
    mutable std::mutex lifecycleLock;
    // Passed with the peer count and multicast flag to computeCaptureDimensions and
    // computeTargetBitrate.
    BroadcastQuality quality = BroadcastQuality::high;
    bool withAudio = true;
    // The current capture size and rate, which can be below the native size. Freshly computed
    // dimensions are compared with this triple to decide whether capture and encoder need
    // reconfiguring.
    int activeWidth = 1920;
    int activeHeight = 1080;
    int activeFPS = 30;
    // Kept at 1 or more: updatePeerLoad clamps a count of 0 or below with std::max.
    int activePeerCount = 1;
    bool activeIsMulticast = false;
    // Native pixel size of the captured display. It is the input to the primary and secondary size
    // computations, and moveCapture replaces it when capture moves to another display.
    int activeNativeWidth = 1920;
    int activeNativeHeight = 1080;
    // Set by setSimulcast. While it is armed, the secondary encoder is kept even when the
    // secondary stream is inactive.
    bool simulcastArmed = false;
    // Recorded by setSimulcast when the secondary stream becomes active with a running stream.
    int activeSecondaryWidth = 1280;
    int activeSecondaryHeight = 720;
    int activeSecondaryFPS = 15;
    SecondaryPacing secondary;  // secondaryStreamActive, secondaryNeedsKeyframe, last dispatch
    std::vector<CaptureDisplay> availableDisplays;
    std::optional<std::uint32_t> selectedDisplayID;
    std::optional<CaptureFilter> activeFilter;
    bool hasAudioOutput = false;
    // Captured by queued tasks and compared again before they act, so work from an earlier session
    // is dropped.
    std::uint64_t sessionGeneration = 0;
    // Advanced by updatePeerLoad and switchDisplay. reconfigure and moveCapture act only while it
    // still equals the value captured when they were queued, so the latest request wins.
    std::uint64_t configGeneration = 0;
    // Non-null while broadcasting. switchDisplay and updatePeerLoad treat null as not
    // broadcasting.
    std::shared_ptr<DisplayStream> stream;
    std::optional<EventLoop::TimerId> keepaliveTimer;
    // Time of the last congestion keyframe, from now(); used to space requestCongestionKeyframe
    // calls.
    double lastCongestionKeyframeTime = 0;

    // Used for encoding on the capture queue, and by moveCapture on the control queue for keyframe
    // requests.
    H264Encoder h264Encoder;
    H264Encoder secondaryEncoder;

    // Confined to the secondary queue.
    std::shared_ptr<VideoFramePool> secondaryPixelPool;
    // The size the pool was built for. It is 0 when no pool exists, and a mismatch with the
    // requested size rebuilds the pool.
    int secondaryPoolWidth = 0;
    int secondaryPoolHeight = 0;
    bool secondaryEncoderRunning = false;
    // Mirrors secondaryEncoderRunning for threads other than the secondary queue.
    // stopSecondaryStream clears it at once, before the queue-side flag is reset.
    std::atomic<bool> secondaryRunningView{false};  // readable from any thread

    // previewInFlight under previewLock.
    std::mutex previewLock;
    // True from when a preview conversion is queued until its result reaches the main loop, so at
    // most one conversion is outstanding.
    bool previewInFlight = false;

    // Confined to the capture queue.
    double lastPreviewTimestamp = 0;
    // The last captured frame, encoded again by the keepalive, static-refinement and
    // keyframe-request paths when no new frame arrives.
    std::shared_ptr<const VideoFrame> latestPixelBuffer;
    double lastCaptureTime = 0;
    double lastEncodeActivityTime = 0;
    bool didSendStaticRefinement = false;
    // Set when a keyframe is requested while frames are still arriving; the next captured frame or
    // keepalive tick asks the encoder again.
    bool pendingKeyframeOnIdle = false;

    // ---- ScreenBroadcaster.cpp: start and stop -------------------------------------------
    void start(int peerCount, bool isMulticast, std::function<void()> completion,
               MessageCallback onError);
    void stop();
    bool isSession(std::uint64_t generation) const;
    double now() const;

    // ---- ScreenBroadcasterStart.cpp: the start task --------------------------------------
    void runStart(std::uint64_t generation, const std::function<void()>& completion,
                  const MessageCallback& onError);
    void failStart(std::uint64_t generation, const std::string& description,
                   const MessageCallback& onError);
    void reportError(std::uint64_t generation, const std::string& message,
                     const MessageCallback& onError);
    DisplayStreamHandlers streamHandlers(std::uint64_t generation);
    H264Encoder::EncodedCallback primaryOutput();
    H264Encoder::EncodedCallback secondaryOutput();
    void deliver(StreamTier tier, const Bytes& accessUnit, bool key,
                 const std::optional<Bytes>& sps, const std::optional<Bytes>& pps);
    bool startPrimaryEncoder(const CaptureDimensions& dims, int bitrate, bool isMulticast);

    // ---- ScreenBroadcasterFrames.cpp: capture queue work ---------------------------------
    void handleFrame(std::uint64_t generation, std::shared_ptr<const VideoFrame> frame);
    void startKeepaliveTimer(std::uint64_t generation);
    void runKeepalive(std::uint64_t generation);
    void requestKeyframe();
    void requestCongestionKeyframe();
    void makePreview(const std::shared_ptr<const VideoFrame>& frame, double time);

    // ---- ScreenBroadcasterSimulcast.cpp: load adaptation and the secondary stream ---------
    void updatePeerLoad(int peerCount, bool isMulticast);
    void reconfigure(std::uint64_t generation, std::uint64_t config, CaptureDimensions dims,
                     int bitrate, bool isMulticast, std::shared_ptr<DisplayStream> target);
    bool isConfig(std::uint64_t generation, std::uint64_t config) const;
    void setSimulcast(bool armed, bool secondaryActive);
    void requestSecondaryKeyframe();
    void stopSecondaryStream();
    void dispatchSecondary(std::shared_ptr<const VideoFrame> frame,
                           std::optional<std::uint64_t> pts, double time, bool forced);
    void encodeSecondary(std::uint64_t generation, const std::shared_ptr<const VideoFrame>& frame,
                         std::optional<std::uint64_t> pts, bool keyframe, Dimensions size);
    void ensureSecondaryEncoder(Dimensions size);

    // ---- ScreenBroadcasterDisplays.cpp -----------------------------------------------------
    void refreshDisplays(std::function<void(std::vector<DisplayDescriptor>)> done);
    void switchDisplay(std::uint32_t displayID, std::function<void(CaptureStatus)> done);
    void moveCapture(std::uint64_t generation, std::uint64_t config, CaptureDisplay display,
                     const std::function<void(CaptureStatus)>& done);

    // Posts to the main loop, where done handlers and the preview callback are called.
    template <typename F>
    void onMain(F&& task) {
        env.mainLoop->post(std::forward<F>(task));
    }
};

}  // namespace velmora
