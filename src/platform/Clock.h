#pragma once

#include <cstdint>
#include <functional>

namespace velmora {

/// @brief The clocks every component reads: the wall clock (Unix seconds and the
/// reference date of 2001-01-01 00:00:00 UTC that message time stamps use) and the
/// monotonic clock (CLOCK_MONOTONIC, which stops during suspend) that media time stamps use.
/// Tests replace the wall clock; timers go through EventLoop instead.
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

    /// Replaces the wall clock (Unix seconds) until reset with an empty function.
    static void setWallClockForTesting(std::function<double()> source);
};

/// @brief Fixes the wall clock for the life of the object (tests).
class ScopedWallClock {
public:
    explicit ScopedWallClock(double unixSeconds) { set(unixSeconds); }
    ~ScopedWallClock() { Clock::setWallClockForTesting({}); }
    ScopedWallClock(const ScopedWallClock&) = delete;
    ScopedWallClock& operator=(const ScopedWallClock&) = delete;

    void set(double unixSeconds) {
        Clock::setWallClockForTesting([unixSeconds] { return unixSeconds; });
    }
};

}  // namespace velmora
