#pragma once

#include <cstdint>
#include <string>

namespace velmora {

/// @brief One display that can be captured, as the platform reports it. On X11 a display is a
/// RandR monitor: a rectangle of the root window with a name, possibly one of several on one
/// X screen.
struct CaptureDisplay {
    std::uint32_t id = 0;  // system identifier, stable while the display exists
    std::string name;      // the platform's own name ("DP-1", "screen")
    int x = 0;             // top-left corner on the desktop, pixels
    int y = 0;
    int width = 0;  // pixels
    int height = 0;
    bool isPrimary = false;
    double scale = 1.0;  // backing scale: pixels per point (at least 1)

    int pointWidth() const;
    int pointHeight() const;

    bool operator==(const CaptureDisplay&) const = default;
};

/// @brief A display's size in pixels and its backing scale.
struct NativePixelDimensions {
    int width = 0;
    int height = 0;
    double scale = 1.0;

    bool operator==(const NativePixelDimensions&) const = default;
};

}  // namespace velmora
