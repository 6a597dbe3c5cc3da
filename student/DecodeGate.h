#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace velmora {

/// @brief Whether the next frame of one H.264 stream can be decoded. A delta frame needs every
/// frame since the last key frame: before the first key frame, after a gap in the sender's
/// numbering and after a decoding error the stream waits for a key frame, skipping deltas.
/// Not thread-safe: one per stream, used by its decoding worker.
class DecodeGate {
  public:
    enum class Verdict {
        decode,
        /// Skip it; the stream waits for a key frame and one should be asked for.
        skip,
    };

    /// The next frame: its key-frame flag and, when the road numbers frames, its number. A
    /// number below the last one starts the numbering afresh (a restarted sender).
    Verdict admit(bool isKeyframe, std::optional<std::uint32_t> seq = std::nullopt);
    /// Frames were lost before the next one (dropped on the way in).
    void lost() { awaiting = true; }
    /// The decoder refused a frame or concealed errors in it.
    void failed() { awaiting = true; }
    /// A new stream: nothing decoded yet, numbering unknown.
    void reset();

    bool awaitingKeyframe() const { return awaiting; }
    /// Frames missing from the numbering so far.
    std::uint64_t gaps() const { return missing; }

  private:
    bool awaiting = true;
    std::optional<std::uint32_t> lastSeq;
    std::uint64_t missing = 0;
};

/// @brief At most one key-frame request per interval (1.5 s: the console ignores requests that
/// come faster from one student).
class KeyframeRequestThrottle {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;
    static constexpr std::chrono::milliseconds interval{1500};

    /// True, and `now` remembered, when no request was taken in the interval before `now`.
    bool take(TimePoint now);

  private:
    std::optional<TimePoint> last;
};

}  // namespace velmora
