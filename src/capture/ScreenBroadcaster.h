#pragma once

#include "capture/BroadcastQuality.h"

namespace velmora {

/// @brief Turns one display into the live H.264 broadcast.
class ScreenBroadcaster {
  public:
    // ---- Capture size, frame rate and bit-rate rules (pure, any thread) --------------------

    struct CaptureDimensions {
        int width = 0;
        int height = 0;
        int fps = 0;
        bool operator==(const CaptureDimensions&) const = default;
    };

    struct Dimensions {
        int width = 0;
        int height = 0;
        bool operator==(const Dimensions&) const = default;
    };

    /// Capture size and frame rate for a display of the given native pixel size, the quality,
    /// the number of receiving students and the transport: never upscaled, width within the
    /// preset's cap, and (except at `low`) never below 1080 lines on a display of at least
    /// 1920 × 1080.
    static CaptureDimensions computeCaptureDimensions(int nativeWidth, int nativeHeight,
                                                      BroadcastQuality quality, int peerCount,
                                                      bool isMulticast);
    /// Target bits per second: a quality base scaled by the picture size (and by 1.35 above
    /// 30 fps at `auto` and `high`), capped per transport; unicast shares 60 Mbit/s among the
    /// students.
    static int computeTargetBitrate(int width, int height, int fps, BroadcastQuality quality,
                                    int peerCount, bool isMulticast);
    /// The secondary (simulcast) size: fits inside 1280 × 720, keeps the aspect ratio, never
    /// upscales, even sides.
    static Dimensions computeSecondaryDimensions(int nativeWidth, int nativeHeight);
};

}  // namespace velmora
