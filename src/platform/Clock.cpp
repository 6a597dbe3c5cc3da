#include "platform/Clock.h"

#include <ctime>
#include <memory>
#include <mutex>

namespace velmora {
namespace {

std::mutex overrideMutex;
std::shared_ptr<const std::function<double()>> wallOverride;  // guarded by overrideMutex

double systemUnixNow() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

double Clock::unixNow() {
    std::shared_ptr<const std::function<double()>> source;
    {
        std::lock_guard lock(overrideMutex);
        source = wallOverride;
    }
    return source ? (*source)() : systemUnixNow();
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

void Clock::setWallClockForTesting(std::function<double()> source) {
    std::lock_guard lock(overrideMutex);
    wallOverride = source ? std::make_shared<const std::function<double()>>(std::move(source))
                          : nullptr;
}

}  // namespace velmora
