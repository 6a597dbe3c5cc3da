#include "platform/Clock.h"

#include <atomic>
#include <cmath>
#include <ctime>
#include <limits>

namespace velmora {
namespace {

// NaN: the system clock; otherwise the wall time a test fixed.
std::atomic<double> fixedWall{std::numeric_limits<double>::quiet_NaN()};

double systemUnixNow() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

double Clock::unixNow() {
    const double fixed = fixedWall.load(std::memory_order_relaxed);
    return std::isnan(fixed) ? systemUnixNow() : fixed;
}

std::uint64_t Clock::unixMillis() {
    double now = unixNow();
    return now <= 0 ? 0 : static_cast<std::uint64_t>(now * 1000.0);
}

std::uint64_t Clock::monotonicMicros() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

double Clock::monotonicSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double Clock::exchangeFixedWall(double unixSeconds) {
    return fixedWall.exchange(unixSeconds, std::memory_order_relaxed);
}

}  // namespace velmora
