/*
 * Provides a process-wide CLOCK_REALTIME clock and converts fractional Unix seconds to whole
 * milliseconds.
 */
#include "platform/WallClock.h"

#include <ctime>

namespace velmora {

namespace {

class SystemWallClock final : public WallClock {
  public:
    double unixNow() const override {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    }
};

}  // namespace

std::uint64_t WallClock::unixMillis() const {
    const double now = unixNow();
    // Truncates toward zero, so 1.9999 s gives 1999 ms, and any time at or before the epoch gives
    // 0.
    return now <= 0 ? 0 : static_cast<std::uint64_t>(now * 1000.0);
}

const WallClock& WallClock::system() {
    static const SystemWallClock clock;
    return clock;
}

}  // namespace velmora
