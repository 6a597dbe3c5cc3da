#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

namespace velmora {

/// @brief How late the student shows the broadcast, so sound can be played to match it.
///
/// Picture and sound carry the teacher's monotonic clock (a tier packet's stamp, a sound
/// packet's capture stamp). Everything here is a difference between a local time and such a
/// stamp: the unknown offset between the two machines' clocks is the same in every figure, so
/// comparing them is meaningful even across machines.
///
/// Sound is delayed to the picture, never the other way round: the picture is shown the moment
/// it is decoded (what the teacher points at must appear at once), and sound, which arrives
/// sooner and in small blocks, waits in the jitter buffer until the picture of the same moment
/// is on the screen. Sound can never be heard sooner than it arrives plus what the sound output
/// holds plus a margin for jitter: that is its floor.
/// Without a picture (a sound-only chime, or frames that carry no stamp, as those from a
/// relay) sound plays at its floor.
///
/// Thread-safe; times in microseconds, passed in by the caller.
class PlayoutClock {
  public:
    /// Arrival jitter that sound may show before a block comes too late for its turn.
    static constexpr std::int64_t jitterMarginUs = 10'000;
    /// A picture delay older than this is forgotten (the broadcast stopped or lost its stamps).
    static constexpr std::uint64_t pictureMemoryUs = 1'000'000;
    /// Arrival delays and output latencies are the smallest over two windows of this length.
    static constexpr std::uint64_t arrivalWindowUs = 1'000'000;

    /// A picture with the sender's stamp was shown at `shownAtUs`.
    void picturePresented(std::uint64_t stampUs, std::uint64_t shownAtUs);
    /// A sound block captured at `captureUs` was received and decoded at `arrivedAtUs`.
    void soundArrived(std::uint64_t captureUs, std::uint64_t arrivedAtUs);
    /// The sound output held this much at `nowUs` (what was written and has not played yet).
    void outputLatency(std::uint64_t latencyUs, std::uint64_t nowUs);

    /// The delay from capture to the speaker that sound should have now: the picture's delay,
    /// but never less than the sound's floor. None before any sound.
    std::optional<std::int64_t> soundDelayUs(std::uint64_t nowUs) const;
    /// The picture's current delay; none without a recent stamped picture.
    std::optional<std::int64_t> pictureDelayUs(std::uint64_t nowUs) const;

  private:
    /// The smallest value over the current and the previous window.
    struct WindowMin {
        void add(std::int64_t value, std::uint64_t nowUs);
        std::optional<std::int64_t> value() const;
        std::optional<std::int64_t> current;
        std::optional<std::int64_t> previous;
        std::uint64_t startUs = 0;
    };

    mutable std::mutex mutex;
    std::optional<std::int64_t> pictureDelay;  // smoothed; guarded by mutex
    std::uint64_t pictureAtUs = 0;
    WindowMin arrival;  // capture to decoded
    WindowMin output;   // written to heard
};

}  // namespace velmora
