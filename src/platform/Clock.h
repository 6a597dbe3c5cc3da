#pragma once

#include <cstdint>

namespace velmora {

/// @brief The clocks every component reads: the wall clock (Unix seconds and the
/// reference date of 2001-01-01 00:00:00 UTC that message time stamps use) and the
/// monotonic clock (CLOCK_MONOTONIC, which stops during suspend) that media time stamps use.
/// Tests fix the wall clock with ScopedWallClock; timers go through EventLoop instead.
class Clock {
  public:
    /// Seconds between the Unix epoch and the reference date.
    static constexpr double referenceDateOffset = 978'307'200.0;

    /// Wall-clock time in Unix seconds with fraction.
    static double unixNow();
    /// Wall-clock time in seconds since the reference date.
    static double referenceNow() { return unixNow() - referenceDateOffset; }
    static double unixFromReference(double reference) { return reference + referenceDateOffset; }
    static double referenceFromUnix(double unix) { return unix - referenceDateOffset; }
    /// Unix time in whole milliseconds.
    static std::uint64_t unixMillis();

    /// Monotonic uptime in microseconds and seconds.
    static std::uint64_t monotonicMicros();
    static double monotonicSeconds();

  private:
    friend class ScopedWallClock;
    /// Fixes the wall clock at `unixSeconds` (NaN: the system clock again); returns the value
    /// it replaces. Atomic, so readers on other threads see one value or the other.
    static double exchangeFixedWall(double unixSeconds);
};

/// @brief Fixes the wall clock for the life of the object (tests), then restores what was
/// there before.
class ScopedWallClock {
  public:
    explicit ScopedWallClock(double unixSeconds)
        : previous(Clock::exchangeFixedWall(unixSeconds)) {}
    ~ScopedWallClock() { Clock::exchangeFixedWall(previous); }
    ScopedWallClock(const ScopedWallClock&) = delete;
    ScopedWallClock& operator=(const ScopedWallClock&) = delete;

    void set(double unixSeconds) { Clock::exchangeFixedWall(unixSeconds); }

  private:
    const double previous;
};

}  // namespace velmora
