#pragma once

#include <cstdint>

#include "platform/WallClock.h"

namespace velmora {

/// @brief The system's clocks: the wall clock (Unix seconds and the reference date of
/// 2001-01-01 00:00:00 UTC) and the monotonic clock (CLOCK_MONOTONIC, which stops during
/// suspend) that media time stamps use. What stamps or checks control messages takes a
/// WallClock instead, so tests can set the time; timers go through EventLoop.
class Clock {
  public:
    /// Seconds between the Unix epoch and the reference date.
    static constexpr double referenceDateOffset = WallClock::referenceDateOffset;

    /// Wall-clock time (the system's) in Unix seconds with fraction.
    static double unixNow() { return WallClock::system().unixNow(); }
    /// Wall-clock time (the system's) in seconds since the reference date.
    static double referenceNow() { return WallClock::system().referenceNow(); }
    static double unixFromReference(double reference) { return reference + referenceDateOffset; }
    static double referenceFromUnix(double unix) { return unix - referenceDateOffset; }
    /// Unix time (the system's) in whole milliseconds.
    static std::uint64_t unixMillis() { return WallClock::system().unixMillis(); }

    /// Monotonic uptime in microseconds and seconds.
    static std::uint64_t monotonicMicros();
    static double monotonicSeconds();
};

}  // namespace velmora
