// The capture size, frame rate and bit-rate rules of ScreenBroadcaster.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "capture/ScreenBroadcaster.h"

namespace velmora {

namespace {

// Pictures are never captured smaller than this before scaling is considered.
constexpr double minimumWidth = 640;
constexpr double minimumHeight = 360;
// Displays of at least this size get the 1080p protection; bit rates scale by pixel count relative
// to it.
constexpr double fullHDWidth = 1920;
constexpr double fullHDHeight = 1080;
constexpr double fullHDPixels = fullHDWidth * fullHDHeight;  // 2 073 600

struct Preset {
    int widthCap;
    int fps;
};

// Multicast gets each quality's top tier, except at high, where 60 fps is kept for two or fewer
// unicast peers; more unicast peers lower the frame rate, and at auto and high the width cap too.
Preset presetFor(BroadcastQuality quality, int peers, bool multicast) {
    switch (quality) {
        case BroadcastQuality::auto_:
            if (multicast || peers <= 4) return {2560, 30};
            return peers <= 12 ? Preset{1920, 30} : Preset{1920, 24};
        case BroadcastQuality::low:
            return (multicast || peers <= 24) ? Preset{1280, 24} : Preset{1280, 20};
        case BroadcastQuality::mid:
            return (multicast || peers <= 16) ? Preset{1920, 30} : Preset{1920, 24};
        case BroadcastQuality::high:
            if (multicast) return {2560, 30};
            if (peers <= 2) return {2560, 60};
            if (peers <= 4) return {2560, 30};
            return peers <= 12 ? Preset{1920, 30} : Preset{1920, 24};
    }
    return {1920, 30};
}

// Bits per second: base is the 1080p rate before the pixel and motion factors; floor bounds
// multicast and single-peer streams from below; multicastCap bounds multicast from above.
struct BitratePreset {
    double base;
    int floor;
    int multicastCap;
};

BitratePreset bitratePresetFor(BroadcastQuality quality) {
    switch (quality) {
        case BroadcastQuality::auto_:
            return {10'500'000, 2'600'000, 9'000'000};
        case BroadcastQuality::low:
            return {3'200'000, 1'200'000, 3'000'000};
        case BroadcastQuality::mid:
            return {6'500'000, 2'000'000, 6'000'000};
        case BroadcastQuality::high:
            return {14'000'000, 3'500'000, 12'000'000};
    }
    return {14'000'000, 3'500'000, 12'000'000};
}

// Halves round away from zero.
std::int64_t roundToInt(double value) {
    return std::llround(value);
}

int clearLowestBit(std::int64_t value) {
    return static_cast<int>(value & ~std::int64_t{1});
}

}  // namespace

// Example: 3440 x 1440 at mid with 10 unicast peers takes the 1920/30 preset; the width cap's
// scale 0.558 loses to the 1080-line floor 0.75, giving 2580 x 1080 at 30 fps.
ScreenBroadcaster::CaptureDimensions ScreenBroadcaster::computeCaptureDimensions(
    int nativeWidth, int nativeHeight, BroadcastQuality quality, int peerCount, bool isMulticast) {
    const Preset preset = presetFor(quality, peerCount, isMulticast);
    // A 320 x 240 display counts as 640 x 360; every width cap exceeds 640, so the scale is 1.
    const double w = std::max(static_cast<double>(nativeWidth), minimumWidth);
    const double h = std::max(static_cast<double>(nativeHeight), minimumHeight);

    // 1080p protection: a display of at least 1920 × 1080 is never captured below 1080 lines,
    // except at `low`, which trades sharpness for bandwidth.
    const bool protect = quality != BroadcastQuality::low && nativeWidth >= fullHDWidth &&
                         nativeHeight >= fullHDHeight;
    const double scaleFloor = protect ? fullHDHeight / h : 0.0;
    // Never above 1; without protection the width cap alone decides, e.g. 3840 x 2160 at low gives
    // 1280 x 720.
    const double scale = std::min(std::max(scaleFloor, preset.widthCap / w), 1.0);

    // Under protection a side rounded below 1920 or 1080 is raised to it; otherwise sides under 3
    // become 2 and the others are rounded down to even.
    auto finish = [protect](std::int64_t value, double protectedMinimum) {
        if (protect && value < protectedMinimum) return static_cast<int>(protectedMinimum);
        if (value < 3) return 2;
        return clearLowestBit(value);
    };
    return {finish(roundToInt(scale * w), fullHDWidth), finish(roundToInt(scale * h), fullHDHeight),
            preset.fps};
}

// Example, 1920 x 1080 at 30 fps, mid, unicast: 8 peers get 6.5M, 40 peers the 1.5M share, and 100
// peers the 800k minimum although their share is 600k.
int ScreenBroadcaster::computeTargetBitrate(int width, int height, int fps,
                                            BroadcastQuality quality, int peerCount,
                                            bool isMulticast) {
    constexpr std::int64_t unicastCeiling = 22'000'000;
    constexpr std::int64_t unicastUploadBudget = 60'000'000;
    constexpr std::int64_t minimumShare = 800'000;

    const BitratePreset preset = bitratePresetFor(quality);
    // 1280 x 720 gives 0.44; 3840 x 2160 gives 4, held at 2.4.
    const double pixelFactor = std::clamp(
        static_cast<double>(width) * static_cast<double>(height) / fullHDPixels, 0.4, 2.4);
    // Among the presets only high's 60 fps exceeds 30; 2560 x 1440 there gives about 33.6M, cut to
    // the 22M unicast ceiling.
    const bool motionBoost =
        fps > 30 && (quality == BroadcastQuality::auto_ || quality == BroadcastQuality::high);
    const auto value =
        static_cast<std::int64_t>(preset.base * pixelFactor * (motionBoost ? 1.35 : 1.0));
    const std::int64_t floor = preset.floor;

    std::int64_t result;
    if (isMulticast) {
        result = std::max(floor, std::min<std::int64_t>(preset.multicastCap, value));
    } else if (peerCount <= 1) {
        result = std::max(floor, std::min(value, unicastCeiling));
    } else {
        // Hold the total unicast upload near 60 Mbit/s; no student gets less than 800 kbit/s or
        // the quality floor, whichever is smaller.
        const std::int64_t share = unicastUploadBudget / peerCount;
        const std::int64_t lower = std::min(std::max(share, minimumShare), floor);
        result = std::max(lower, std::min({share, value, unicastCeiling}));
    }
    return static_cast<int>(result);
}

ScreenBroadcaster::Dimensions ScreenBroadcaster::computeSecondaryDimensions(int nativeWidth,
                                                                            int nativeHeight) {
    constexpr double maxWidth = 1280;
    constexpr double maxHeight = 720;
    const double w = std::max(static_cast<double>(nativeWidth), minimumWidth);
    const double h = std::max(static_cast<double>(nativeHeight), minimumHeight);
    const double scale = std::min({maxHeight / h, maxWidth / w, 1.0});
    // The minimums apply after scaling: a 1080 x 1920 portrait display gives 640 x 720, and 2560 x
    // 1600 gives 1152 x 720.
    return {std::max(clearLowestBit(roundToInt(scale * w)), static_cast<int>(minimumWidth)),
            std::max(clearLowestBit(roundToInt(scale * h)), static_cast<int>(minimumHeight))};
}

}  // namespace velmora
