#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>

#include "platform/Bytes.h"
#include "platform/SharedBytes.h"

namespace velmora {

/// @brief The media send rules of one peer connection: the video and audio queues, the
/// in-flight counters and the keyframe recovery. Pure state, no I/O: the connection calls it
/// on its I/O strand only and passes a sink that hands a message to its writer. "In flight"
/// counts messages handed to the sink and not yet reported complete.
///
/// Video: two messages in flight (256 KiB between them, but a single larger message still goes
/// when nothing else is in flight) plus two queued (512 KiB); beyond that video is dropped from
/// the back. A keyframe empties the queue and goes first. An H.264 delta that does not fit sets
/// `awaitingKeyframe`: every delta is then dropped until a keyframe comes. Audio: 48 in flight,
/// 64 queued, the oldest queued dropped first; audio drains before video.
class PeerMediaQueues {
  public:
    static constexpr int maxInFlightFrames = 2;
    static constexpr std::size_t maxInFlightBytes = 262'144;
    static constexpr int maxAudioInFlight = 48;
    static constexpr std::size_t maxPendingAudioPackets = 64;
    static constexpr std::size_t maxPendingVideoFrames = 2;
    static constexpr std::size_t maxPendingVideoBytes = 524'288;
    /// Seconds between two keyframe requests.
    static constexpr double keyframeRequestInterval = 2.0;

    enum class Kind { frame, audio };
    using Sink = std::function<void(Kind, const SharedBytes&)>;

    struct QueuedVideoFrame {
        SharedBytes data;
    };

    /// Queues one video message in wire form. Returns true when an H.264 delta frame was
    /// dropped (the caller then asks for a keyframe, see takeKeyframeRequest).
    bool queuePrepackedFrame(SharedBytes data, bool isKeyframe, bool isH264);
    /// Queues a multi-display packet like a delta frame, without keyframe recovery.
    void queueMultiDisplayFrame(SharedBytes data);
    void queuePrepackedAudio(SharedBytes data);

    /// True, and `now` recorded, when the last request is at least 2 s before `now`.
    bool takeKeyframeRequest(double now);

    /// Hands to the sink what the limits allow: audio first (stopping everything at 48 in
    /// flight), then the pending keyframe, then queued video.
    void drain(const Sink& sink);

    /// A message handed to the sink has been written (or failed); counters never go below 0.
    void frameCompleted(std::size_t size);
    void audioCompleted();

    /// Forgets every queued message and counter (connection not ready, or closing).
    void reset();

    // The send state; the connection's I/O strand only. Read freely, written by the methods.
    int inFlightFrames = 0;
    std::size_t inFlightBytes = 0;
    int audioInFlight = 0;
    std::deque<SharedBytes> pendingAudioQueue;
    std::deque<QueuedVideoFrame> pendingVideoQueue;
    std::size_t pendingVideoBytes = 0;
    /// Never requested yet: any time is at least 2 s later.
    double lastKeyframeRequestTime = -std::numeric_limits<double>::infinity();
    bool awaitingKeyframe = false;
    SharedBytes pendingKeyframe;  // the newest keyframe, sent before anything else

  private:
    /// The rule for the next video message: none in flight, or one whose bytes plus these fit.
    bool videoMayGo(std::size_t size) const;
    void sendVideo(const Sink& sink, SharedBytes data);
    void appendVideo(SharedBytes data);
};

}  // namespace velmora
