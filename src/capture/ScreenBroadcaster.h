#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/BgraImage.h"
#include "capture/BroadcastQuality.h"
#include "capture/BroadcastSink.h"
#include "capture/CaptureError.h"
#include "capture/ContentFilter.h"
#include "media/DisplayDescriptor.h"
#include "media/MultiDisplayStreamPacket.h"
#include "platform/Bytes.h"
#include "platform/EventLoop.h"
#include "protocol/StreamTier.h"
#include "sound/SoundCastCapturer.h"

namespace velmora {

class DisplaySource;

/// The dashboard's preview picture: BGRA pixels at the captured pixel size.
using PreviewImage = BgraImage;

/// @brief Turns one display into the live H.264 broadcast: captures it (X11), encodes the
/// primary stream and, for the secondary relay tier, a paced 720p stream from the same
/// frames, re-sends the last picture while the screen is static, serves keyframe requests,
/// feeds the system sound to the sound capturer, makes preview pictures, lists the displays
/// and moves a running capture to another one, and re-plans size and rate when the audience
/// changes.
///
/// Every operation may be called from any thread and returns at once (`stop` waits only for
/// the encoders). `completion`, `onError`, `onStartError`, `onPreviewImage` and the display
/// results run on the main loop given at construction; `onFrame` and `onSimulcastFrame` run
/// on the encoders' output threads and must not block; the sound callbacks run on the sound
/// capturer's queue. Start, display switches and re-plans carry generation numbers, so a
/// newer start, stop, switch or re-plan cancels older work without waiting for it.
///
/// Limits of the X11 capture. The root-window grab cannot leave windows or applications out,
/// so the capture filter (ContentFilter) is decided and kept but only its display is applied.
/// The system sound is the monitor of the default PulseAudio sink, the mix of every client:
/// PulseAudio offers no way to record a sink minus some of its clients (only single sink
/// inputs, which would miss streams that start later and be mixed again here), so nothing is
/// left out of the sound either. The console plays nothing on this machine itself (the test
/// chime becomes packets for the students, it is never played locally), so its own sound
/// never reaches the capture; "--capture-all-local-audio" keeps its meaning in the filter
/// decision, and everything local is captured, as that switch asks, in any case.
class ScreenBroadcaster {
  public:
    static constexpr const char* captureQueueLabel = "velmora.screen.capture";
    static constexpr const char* secondaryQueueLabel = "velmora.screen.secondary";
    static constexpr const char* previewQueueLabel = "velmora.screen.preview";
    static constexpr const char* controlQueueLabel = "velmora.screen.control";

    // Static screen: one refinement after the last change, then keepalive frames.
    static constexpr double keepaliveTick = 0.25;
    static constexpr double staticRefinementDelay = 0.22;
    static constexpr double multicastKeepaliveInterval = 1.0;
    static constexpr double unicastKeepaliveInterval = 1.5;
    /// A keyframe request finding no frame for this long is encoded at once from the last one.
    static constexpr double quietScreenInterval = 0.05;
    static constexpr double multicastKeyframeInterval = 1.0;
    static constexpr double unicastKeyframeInterval = 2.0;
    // Minimum spacing of congestion keyframes: multicast, unicast below 3 students, else.
    static constexpr double multicastCongestionSpacing = 1.0;
    static constexpr double smallUnicastCongestionSpacing = 1.5;
    static constexpr double largeUnicastCongestionSpacing = 2.2;
    static constexpr double previewInterval = 0.25;
    // The secondary stream: at most 1280 x 720, 15 fps, 1.5 Mbit/s, a keyframe every second;
    // paced by time so it carries at most one frame per 61.7 ms whatever the capture rate.
    static constexpr int secondaryFPS = 15;
    static constexpr int secondaryBitrate = 1'500'000;
    static constexpr double secondaryKeyframeInterval = 1.0;
    static constexpr double secondaryMinimumSpacing = 0.06166666666666667;
    static_assert(1.0 / secondaryMinimumSpacing < secondaryFPS + 2);

    using FrameCallback = std::function<void(const Bytes&)>;
    using SimulcastFrameCallback = std::function<void(StreamTier, const Bytes&)>;
    using MultiDisplayFrameCallback = std::function<void(const MultiDisplayStreamPacket&)>;
    using MessageCallback = std::function<void(const std::string&)>;
    using PreviewCallback = std::function<void(std::shared_ptr<const PreviewImage>)>;
    using SoundPacketCallback = std::function<void(Bytes)>;
    using AudioLevelCallback = std::function<void(float)>;
    /// (tier, capture time of the frame in monotonic microseconds, or none for a re-sent
    /// picture), on the encoder's output thread just before the frame callbacks (statistics).
    using FrameTimingCallback = std::function<void(StreamTier, std::optional<std::uint64_t>)>;

    /// @brief The parts the broadcaster works with. `standard` gives the console's own.
    struct Environment {
        std::shared_ptr<EventLoop> mainLoop;      // user-visible callbacks
        std::shared_ptr<EventLoop> controlQueue;  // start, re-plan and switch tasks
        std::shared_ptr<EventLoop> captureQueue;  // frames, keepalive, keyframes; the clock
        std::shared_ptr<EventLoop> secondaryQueue;
        std::shared_ptr<EventLoop> previewQueue;
        std::shared_ptr<DisplaySource> displaySource;
        std::unique_ptr<SoundCastCapturer> soundCast;
        /// Whether the system sound can be recorded; a failure makes the broadcast video-only.
        std::function<CaptureStatus()> probeSystemSound;
        FilterContext filterContext;

        /// Named queues, the X11 source, the PulseAudio sound capturer.
        static Environment standard(std::shared_ptr<EventLoop> mainLoop);
    };

    explicit ScreenBroadcaster(std::shared_ptr<EventLoop> mainLoop);
    explicit ScreenBroadcaster(Environment environment);
    ~ScreenBroadcaster();
    ScreenBroadcaster(const ScreenBroadcaster&) = delete;
    ScreenBroadcaster& operator=(const ScreenBroadcaster&) = delete;

    // ---- Callbacks ------------------------------------------------------------------------

    void setOnFrame(FrameCallback callback);
    void setOnSimulcastFrame(SimulcastFrameCallback callback);
    /// Declared for the multi-display format; this object never calls it.
    void setOnMultiDisplayFrame(MultiDisplayFrameCallback callback);
    void setOnStartError(MessageCallback callback);
    /// Called with null when broadcasting stops.
    void setOnPreviewImage(PreviewCallback callback);
    /// Also installed as the sound capturer's packet callback.
    void setOnSoundCastPacket(SoundPacketCallback callback);
    /// Also installed as the sound capturer's level callback.
    void setOnAudioLevel(AudioLevelCallback callback);
    void setOnFrameTiming(FrameTimingCallback callback);
    /// Installs the frame, simulcast and sound callbacks so that they hand everything to
    /// `sink`, which they hold; null removes them.
    void setSink(std::shared_ptr<BroadcastSink> sink);

    // ---- Session --------------------------------------------------------------------------

    /// Begins a new session, replacing any running one. `completion` runs on the main loop
    /// once the capture runs; a failure's message goes to `onError` and `onStartError`.
    void start(int peerCount, bool isMulticast, std::function<void()> completion,
               MessageCallback onError = {});
    /// Ends the session.
    void stop();

    /// The next primary frame is a keyframe, encoded at once from the last picture when the
    /// screen is quiet.
    void requestKeyframe();
    /// `requestKeyframe`, at most once per spacing that depends on the audience.
    void requestCongestionKeyframe();
    void setAudioMuted(bool muted);
    void emitTestAudioChime();

    // ---- Load adaptation and simulcast ----------------------------------------------------

    void updatePeerLoad(int peerCount, bool isMulticast);
    void setSimulcast(bool armed, bool secondaryActive);
    void requestSecondaryKeyframe();
    void stopSecondaryStream();

    // ---- Displays -------------------------------------------------------------------------

    /// Lists the displays; the list (empty on failure) reaches `done` on the main loop.
    void refreshDisplays(std::function<void(std::vector<DisplayDescriptor>)> done);
    /// Selects a display and moves a running capture to it; the outcome reaches `done` on
    /// the main loop (a failed filter update is an error).
    void switchDisplay(std::uint32_t displayID, std::function<void(CaptureStatus)> done = {});

    // ---- Views ----------------------------------------------------------------------------

    BroadcastQuality quality() const;
    void setQuality(BroadcastQuality quality);
    bool withAudio() const;
    int activeWidth() const;
    int activeHeight() const;
    int activeFPS() const;
    int activeSecondaryWidth() const;
    int activeSecondaryHeight() const;
    int activeSecondaryFPS() const;
    double activeBitrateMbps() const;
    double activeSecondaryBitrateMbps() const;
    std::optional<std::uint32_t> selectedDisplayID() const;
    std::vector<CaptureDisplay> availableDisplays() const;
    bool hasAudioOutput() const;
    bool isBroadcasting() const;
    std::uint64_t sessionGeneration() const;
    std::uint64_t configGeneration() const;
    /// Frames an encoder took and dropped at its in-flight bound, over the object's life.
    struct EncoderCounts {
        std::uint64_t submitted = 0;
        std::uint64_t dropped = 0;
    };
    EncoderCounts encoderCounts(StreamTier tier) const;
    /// Whether the secondary encoder is running (Warm or Active).
    bool secondaryEncoderRunning() const;

    // ---- Rules (pure, any thread) ---------------------------------------------------------

    struct CaptureDimensions {
        int width = 0;
        int height = 0;
        int fps = 0;
        bool operator==(const CaptureDimensions&) const = default;
    };

    struct Dimensions {
        int width = 0;
        int height = 0;
        bool operator==(const Dimensions&) const = default;
    };

    /// Capture size and frame rate for a display of the given native pixel size, the quality,
    /// the number of receiving students and the transport: never upscaled, width within the
    /// preset's cap, and (except at `low`) never below 1080 lines on a display of at least
    /// 1920 × 1080.
    static CaptureDimensions computeCaptureDimensions(int nativeWidth, int nativeHeight,
                                                      BroadcastQuality quality, int peerCount,
                                                      bool isMulticast);
    /// Target bits per second: a quality base scaled by the picture size (and by 1.35 above
    /// 30 fps at `auto` and `high`), capped per transport; unicast shares 60 Mbit/s among the
    /// students.
    static int computeTargetBitrate(int width, int height, int fps, BroadcastQuality quality,
                                    int peerCount, bool isMulticast);
    /// The secondary (simulcast) size: fits inside 1280 × 720, keeps the aspect ratio, never
    /// upscales, even sides.
    static Dimensions computeSecondaryDimensions(int nativeWidth, int nativeHeight);

    /// The broadcast's capture filter for this process (see ContentFilter).
    static CaptureFilter makeCaptureFilter(const CaptureDisplay& display,
                                           const ShareableContent* content);

    /// @brief The secondary stream's pacing state and its dispatch rule.
    struct SecondaryPacing {
        bool streamActive = false;  // some relay receives the secondary stream
        bool hasStream = false;     // a capture runs
        bool needsKeyframe = false;
        double lastDispatchTime = 0;

        struct Decision {
            bool dispatch = false;
            bool keyframe = false;
        };
        /// Forced dispatches (keyframe requests) always go, as keyframes; a pending keyframe
        /// goes with the next frame; otherwise frames closer than `secondaryMinimumSpacing`
        /// to the last dispatch are skipped.
        Decision decide(double now, bool forced);
    };

    /// What the teacher is told when the screen cannot be read: `guidance` of the display
    /// source, or, on a Wayland session without an X server to read (`waylandDisplay` set,
    /// the X display not reachable), that the broadcast needs an X11 session or XWayland.
    static std::string permissionMessage(const std::string& guidance,
                                         const std::string& waylandDisplay, bool xReachable);

    class Core;

  private:
    std::shared_ptr<Core> core;
};

}  // namespace velmora
