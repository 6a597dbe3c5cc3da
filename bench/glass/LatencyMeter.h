#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include "StripPainter.h"
#include "TimeStrip.h"
#include "platform/Clock.h"

namespace velmora::glass {

/// @brief Reads the strip of every decoded picture (on the decoding thread) and keeps, for
/// each stamp seen for the first time, the time from "drawn on the teacher's screen" to
/// "decoded here". Pictures that repeat a stamp (a still screen re-sent) add nothing.
class LatencyMeter {
  public:
    LatencyMeter(const StripPainter& painter, int screenWidth)
        : painter(painter), screenWidth(screenWidth) {}

    void picture(const av::PictureView& view) {
        const auto stamp = TimeStrip::read(view, screenWidth);
        const std::uint64_t now = Clock::monotonicMicros();
        std::lock_guard guard(lock);
        ++pictures;
        if (!stamp) {
            ++unreadable;
            return;
        }
        if (*stamp <= newest) return;
        newest = *stamp;
        const std::uint64_t drawn = painter.drawnAt(*stamp).value_or(*stamp);
        if (now >= drawn) latencies.push_back(static_cast<double>(now - drawn) / 1000.0);
    }

    /// Starts the measured period afresh.
    void reset() {
        std::lock_guard guard(lock);
        latencies.clear();
        pictures = unreadable = 0;
    }

    struct Figures {
        std::size_t samples = 0;
        std::size_t pictures = 0;
        std::size_t unreadable = 0;
        double p50 = 0;
        double p95 = 0;
        double p99 = 0;
        double max = 0;
    };

    Figures figures() const {
        std::lock_guard guard(lock);
        Figures f{latencies.size(), pictures, unreadable};
        if (latencies.empty()) return f;
        auto sorted = latencies;
        std::sort(sorted.begin(), sorted.end());
        f.p50 = percentile(sorted, 0.50);
        f.p95 = percentile(sorted, 0.95);
        f.p99 = percentile(sorted, 0.99);
        f.max = sorted.back();
        return f;
    }

    /// Nearest-rank percentile of sorted values.
    static double percentile(const std::vector<double>& sorted, double fraction) {
        if (sorted.empty()) return 0;
        const auto rank = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size()));
        return sorted[std::min(rank, sorted.size() - 1)];
    }

  private:
    const StripPainter& painter;
    const int screenWidth;
    mutable std::mutex lock;
    std::vector<double> latencies;  // ms, guarded by lock
    std::uint64_t newest = 0;
    std::size_t pictures = 0;
    std::size_t unreadable = 0;
};

}  // namespace velmora::glass
