/*
 * Both conversions read CLOCK_MONOTONIC afresh; the integer one truncates to whole microseconds,
 * the double one keeps nanoseconds as a fraction.
 */
#include "platform/Clock.h"

#include <ctime>

namespace velmora {

std::uint64_t Clock::monotonicMicros() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // 2 s and 1,500,999 ns give 2,001,500 µs; the last 999 ns are dropped.
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

double Clock::monotonicSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace velmora
