#pragma once

#include <string_view>
#include <vector>

#include "capture/CaptureDisplay.h"

namespace velmora {

/// @brief A rectangle in pixels.
struct PixelRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    bool empty() const { return width <= 0 || height <= 0; }
    bool intersects(const PixelRect& other) const;
    PixelRect intersection(const PixelRect& other) const;
    bool operator==(const PixelRect&) const = default;
};

/// @brief The pure sizing rules of the screen source: where a picture lands in a frame of
/// another shape, the standby preview's size, a display's native pixel size and the order of
/// the display list.
struct CaptureGeometry {
    static constexpr int previewWidth = 720;
    static constexpr int minimumPreviewHeight = 100;

    /// The even-aligned rectangle of a `dstWidth` x `dstHeight` frame that shows a
    /// `srcWidth` x `srcHeight` picture whole, keeping its aspect ratio and centred; the rest
    /// of the frame is black bars. A picture that fills the frame to within rounding gets the
    /// whole frame, so the common case scales without bars.
    static PixelRect fitRect(int srcWidth, int srcHeight, int dstWidth, int dstHeight);

    /// Height of the standby preview for a display: display height / display width (at least 1)
    /// x width, truncated, rounded down to even, at least 100.
    static int previewHeight(int displayWidth, int displayHeight, int width = previewWidth);

    /// The display's size in pixels and backing scale. X11 reports monitors in pixels already,
    /// so the pixel size is the monitor's and the scale is the desktop's DPI scale (at least 1).
    static NativePixelDimensions nativePixelDimensions(const CaptureDisplay& display);

    /// Backing scale from the X resource database text (the root window's RESOURCE_MANAGER):
    /// "Xft.dpi" / 96, never below 1; 1 when absent or unreadable.
    static double scaleFromResources(std::string_view resources);

    /// Puts displays in the order the console lists them: the primary first, then left to
    /// right, top to bottom, then by identifier, so the order is the same on every refresh.
    static void sortDisplays(std::vector<CaptureDisplay>& displays);
};

}  // namespace velmora
