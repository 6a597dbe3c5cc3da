#pragma once

#include <atomic>
#include <cstdint>

namespace velmora {

/// @brief The wall clock of whatever stamps or checks a control message: the envelope's time
/// stamp, the classroom tag's freshness, relay telemetry and probe datagrams, and the
/// session's ping round trips. Production uses `system()`; tests pass a FixedWallClock.
/// Reads may come from any thread.
class WallClock {
  public:
    /// Seconds between the Unix epoch and the reference date 2001-01-01 00:00:00 UTC.
    static constexpr double referenceDateOffset = 978'307'200.0;

    virtual ~WallClock() = default;
    /// Unix seconds with fraction.
    virtual double unixNow() const = 0;

    /// Seconds since the reference date.
    double referenceNow() const { return unixNow() - referenceDateOffset; }
    /// Unix time in whole milliseconds (0 before the epoch).
    std::uint64_t unixMillis() const;

    /// CLOCK_REALTIME.
    static const WallClock& system();
};

/// @brief A wall clock standing at the time a test sets.
class FixedWallClock final : public WallClock {
  public:
    explicit FixedWallClock(double unixSeconds) : current(unixSeconds) {}
    double unixNow() const override { return current.load(std::memory_order_relaxed); }
    void set(double unixSeconds) { current.store(unixSeconds, std::memory_order_relaxed); }
    void advance(double seconds) { set(unixNow() + seconds); }

  private:
    std::atomic<double> current;
};

}  // namespace velmora
