#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "capture/VideoFrame.h"
#include "platform/Bytes.h"
#include "platform/EventLoop.h"

namespace velmora {

/// @brief Live H.264 encoder of the screen broadcast, on libx264: profile High with CABAC, no
/// B-frames, zero-latency tuning, average bit rate capped by a one-second VBV buffer, BT.709
/// colour. Frames are encoded on the encoder's own named thread; at most `maxInFlight` frames
/// are queued or inside x264, and frames offered beyond that are dropped, so a slow encoder
/// lowers the frame rate instead of adding latency. Each encoded frame reaches `onEncoded` on
/// that thread, outside any lock, as a 4-byte length-prefixed access unit without SEI, SPS or
/// PPS units; keyframes (always IDR) carry the bare SPS and PPS beside it.
///
/// Every operation may be called from any thread. `start`, `stop`, `updateBitrate` and the
/// destructor wait for a callback in progress to return: call them neither from the callback
/// nor while holding a lock that the callback takes.
class H264Encoder {
  public:
    /// (access unit, isKeyframe, SPS, PPS); SPS and PPS are present on keyframes only.
    using EncodedCallback = std::function<void(Bytes accessUnit, bool isKeyframe,
                                               std::optional<Bytes> sps, std::optional<Bytes> pps)>;

    static constexpr int maxInFlight = 2;
    static constexpr double defaultKeyframeInterval = 1.5;
    /// Keyframe requests closer than this to the last honoured one are ignored.
    static constexpr double keyframeRequestSpacing = 0.2;
    /// `updateBitrate` ignores changes smaller than this (bit/s).
    static constexpr int bitrateDeadBand = 250'000;
    static constexpr std::string_view defaultThreadName = "velmora.h264";
    /// Lowest quantiser of any frame: the average-rate control may not spend a screen's unused
    /// rate on near-lossless delta frames (visually lossless on text already).
    static constexpr int minimumQuantiser = 14;

    /// `threadName` names the encoding thread (at most 15 characters are kept). The keyframe
    /// rules read the time from `clock` (the owner's loop, virtual in tests); without one,
    /// from the monotonic clock.
    explicit H264Encoder(std::string threadName = std::string(defaultThreadName),
                         std::shared_ptr<const EventLoop> clock = {});
    ~H264Encoder();
    H264Encoder(const H264Encoder&) = delete;
    H264Encoder& operator=(const H264Encoder&) = delete;

    /// Stops any running session, then opens a new one at the even size derived from
    /// `width` x `height`. False when x264 refuses the settings: the failure is logged and
    /// the encoder stays stopped.
    bool start(int width, int height, int fps, int bitrate, double keyframeInterval,
               EncodedCallback callback);
    bool start(int width, int height, int fps, int bitrate, EncodedCallback callback) {
        return start(width, height, fps, bitrate, defaultKeyframeInterval, std::move(callback));
    }
    /// Ends the session: queued frames are discarded and nothing of it reaches the callback
    /// once this has returned.
    void stop();

    /// Submits one frame (at least the session's size; larger frames are cropped to it).
    /// `ptsMicros` defaults to the monotonic clock. Never waits for the result; the frame is
    /// silently dropped when the encoder is stopped or `maxInFlight` frames are in flight.
    void encode(std::shared_ptr<const VideoFrame> frame,
                std::optional<std::uint64_t> ptsMicros = std::nullopt);
    /// The next submitted frame becomes an IDR frame, unless a request was honoured less than
    /// `keyframeRequestSpacing` ago.
    void requestKeyframe();
    /// Retunes the running session's average rate and VBV cap; changes below
    /// `bitrateDeadBand` are ignored. x264 cannot move the average rate of a running encoder,
    /// so the session's encoder is reopened at the new rate (same size and frame rate) before
    /// the next frame, which becomes a keyframe.
    void updateBitrate(int bitrate);

    /// Inside the callback: the time stamp the frame being delivered was submitted with
    /// (`encode`'s `ptsMicros`), or none when it was left to the clock. Elsewhere: none.
    static std::optional<std::uint64_t> callbackTimestampMicros();

    /// Frames taken for encoding and frames dropped at the in-flight bound, over the
    /// encoder's life (statistics).
    struct FrameCounts {
        std::uint64_t submitted = 0;
        std::uint64_t dropped = 0;
    };
    FrameCounts frameCounts() const;

    int currentBitrate() const;
    int encodedWidth() const;
    int encodedHeight() const;
    /// Wall-clock keyframe spacing in seconds; takes effect at once on a running session.
    double keyframeInterval() const;
    void setKeyframeInterval(double seconds);

    /// Replaces the measured x264 preset choice for the next `start` (benchmarks); empty
    /// restores the choice by `presetFor`.
    void setPresetOverride(std::string preset);

    /// The x264 preset used for a session of this size and frame rate.
    static const char* presetFor(int width, int height, int fps);
    /// Makes a dimension even and at least 2.
    static int evenDimension(int value);
    /// x264's maximum keyframe interval in frames: at least one second of frames.
    static int maxKeyFrameInterval(int fps, double keyframeInterval);
    /// The VBV cap in bytes per second: 1.6 times the average rate, at least 64 000.
    static std::int64_t dataRateLimitBytes(int bitrate);
    /// Copies the length-prefixed NAL units of `avcc`, leaving out SEI (6), SPS (7) and
    /// PPS (8); stops at a zero length or a unit running past the end.
    static Bytes readAVCC(ByteSpan avcc);

  private:
    struct Impl;
    std::shared_ptr<Impl> impl;
};

}  // namespace velmora
