#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capture/CaptureGeometry.h"

namespace velmora::testing {

/// @brief A test client that draws on the root window, moves the pointer and declares RandR
/// monitors, waiting each time until the server has done it.
class XPainter {
  public:
    /// Null when the display cannot be opened.
    static std::unique_ptr<XPainter> open(const std::string& display);
    ~XPainter();

    /// Fills a rectangle of the root window with 0xRRGGBB.
    void fill(const PixelRect& area, std::uint32_t rgb);
    void movePointer(int x, int y);
    /// Declares a monitor (xrandr --setmonitor) and returns its identifier (the name atom),
    /// 0 when xrandr failed.
    std::uint32_t declareMonitor(const std::string& name, const PixelRect& area, bool primary);
    void removeMonitor(const std::string& name);
    /// Waits until the server has handled everything sent so far.
    void sync();

  private:
    XPainter(xcb_connection_t* connection, std::string display);
    bool runXrandr(const std::vector<std::string>& arguments);

    xcb_connection_t* connection;
    std::string display;
    xcb_screen_t* screen;
    std::uint32_t gc;
};

}  // namespace velmora::testing
