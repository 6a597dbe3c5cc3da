/*
 * Implements the X11 screen source on top of the connection, grabber and stream modules. The
 * listing, screenshot and preflight calls each open a connection that lives only for that call.
 * Where they read pixels, they check the server's pixel format first, and they return the first
 * error they meet. startCapture only passes the configured display name and shared-memory choice
 * to the stream module, which keeps its own connection. The process name is used only in the
 * guidance text.
 */
#include "capture/X11DisplaySource.h"

#include <errno.h>

#include <cstdlib>

#include "capture/CaptureGeometry.h"
#include "capture/FrameConverter.h"
#include "capture/X11CaptureStream.h"
#include "capture/X11Connection.h"
#include "platform/ProcessArgs.h"

namespace velmora {
namespace {

// Takes the first recorded process argument, or glibc's short invocation name when there is none,
// and drops any directory: "/usr/bin/app" gives "app", and a name with no slash is returned as is.
std::string processName() {
    auto args = ProcessArgs::get();
    std::string name = args && !args->empty() ? args->front() : program_invocation_short_name;
    std::size_t slash = name.find_last_of('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

}  // namespace

// Each call opens its own connection: the calls come from any thread, are rare (a preview
// every 2 s, a display list on demand) and so need no lock and survive a server restart.
CaptureResult<std::vector<CaptureDisplay>> X11DisplaySource::displays() {
    auto connection = x11::Connection::open(options.displayName);
    if (!connection) return connection.error();
    return connection.value()->displays();
}

CaptureResult<std::unique_ptr<DisplayStream>> X11DisplaySource::startCapture(
    const CaptureFilter& filter, const CaptureConfiguration& configuration,
    std::shared_ptr<EventLoop> queue, DisplayStreamHandlers handlers) {
    x11::StreamOptions streamOptions;
    streamOptions.displayName = options.displayName;
    streamOptions.allowSharedMemory = options.allowSharedMemory;
    return x11::startStream(streamOptions, filter, configuration, std::move(queue),
                            std::move(handlers));
}

CaptureResult<BgraImage> X11DisplaySource::screenshot(const CaptureFilter& filter, int width,
                                                      bool showsCursor) {
    // Rejects a width below 1 or above the configuration's largest side before any connection is
    // opened.
    if (width < 1 || width > CaptureConfiguration::maximumSide) {
        return x11::errors::invalidConfiguration("寬度 " + std::to_string(width));
    }
    auto opened = x11::Connection::open(options.displayName);
    if (!opened) return opened.error();
    x11::Connection& connection = *opened.value();
    if (auto format = connection.checkPixelFormat(); !format) return format.error();
    auto found = connection.display(filter.displayID);
    if (!found) return found.error();
    const CaptureDisplay& display = found.value();

    // One grab does not pay for setting up a shared segment.
    x11::Grabber grabber(connection, false);
    // Clipping to the root window's rectangle keeps the grab inside the screen when a monitor's
    // rectangle reaches past it.
    PixelRect area = PixelRect{display.x, display.y, display.width, display.height}.intersection(
        connection.screenRect());
    auto pixels = grabber.grab(area);
    if (!pixels) return pixels.error();
    if (showsCursor) {
        if (auto cursor = connection.cursor()) {
            // Cursor coordinates are screen-wide, so subtracting the grab's origin places the
            // cursor in the image: for a display at x 1920 with the cursor at 2000, it is drawn at
            // column 80.
            FrameConverter::compositeCursor(pixels.value(), cursor->image, cursor->x - area.x,
                                            cursor->y - area.y);
        }
    }
    // The output height is derived from the display's full size rather than from the clipped area.
    int height = CaptureGeometry::previewHeight(display.width, display.height, width);
    return FrameConverter::scaled(pixels.value(), width, height);
}

CaptureStatus X11DisplaySource::preflight() {
    auto opened = x11::Connection::open(options.displayName);
    if (!opened) return opened.error();
    x11::Connection& connection = *opened.value();
    if (auto format = connection.checkPixelFormat(); !format) return format.error();
    // A server without usable shared memory still lets the capture copy pixels through the
    // socket, so that counts as allowed as well.
    x11::Grabber grabber(connection, options.allowSharedMemory);
    // A one-pixel grab at the origin shows whether the server lets this process read pixels; any
    // failure becomes the returned status.
    auto pixel = grabber.grab(PixelRect{0, 0, 1, 1});
    if (!pixel) return pixel.error();
    return {};
}

std::string X11DisplaySource::permissionGuidance() const {
    std::string display = options.displayName;
    if (display.empty()) {
        const char* env = std::getenv("DISPLAY");
        display = env ? env : "未設定";
    }
    return "廣播需要讀取 X11 桌面畫面。\n"
           "請在圖形桌面工作階段中執行本 App（" +
           processName() + "），並確認 DISPLAY（目前：" + display +
           "）與 XAUTHORITY 指向目前的 X 顯示伺服器；Wayland 工作階段請在登入畫面改選 "
           "X11（Xorg）工作階段。完成後重新點擊「廣播教師屏幕」。";
}

}  // namespace velmora
