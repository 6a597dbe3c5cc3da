#pragma once

// Internal to the X11 screen source. It includes the xcb headers, so only the source's own
// .cpp files (and its benchmark) include it; everything else sees DisplaySource.h.

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/BgraImage.h"
#include "capture/CaptureDisplay.h"
#include "capture/CaptureError.h"
#include "capture/CaptureGeometry.h"
#include "capture/FrameConverter.h"

namespace velmora::x11 {

struct FreeDeleter {
    void operator()(void* pointer) const noexcept { std::free(pointer); }
};
/// xcb replies and errors are malloc'd and freed by the caller.
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

struct ConnectionDeleter {
    void operator()(xcb_connection_t* connection) const noexcept { xcb_disconnect(connection); }
};

/// The extensions the capture uses, as far as this server has them.
struct Extensions {
    bool sharedMemory = false;  // MIT-SHM 1.2: segments handed over as file descriptors
    bool damage = false;        // DAMAGE 1.1
    std::uint8_t damageEventBase = 0;
    bool xfixes = false;  // XFIXES 2+: cursor image and cursor-change events
    std::uint8_t xfixesEventBase = 0;
    bool randrMonitors = false;  // RandR 1.5: monitors
};

/// User-visible texts of the X11 failures; each also writes its diagnostic line.
namespace errors {
CaptureError noXDisplay(const std::string& displayName, int xcbError);
CaptureError connectionLost(const std::string& displayName);
CaptureError noDisplays();
CaptureError displayNotFound(std::uint32_t id);
CaptureError displayGone(std::uint32_t id);
CaptureError unsupportedFormat(int depth, int bitsPerPixel);
CaptureError grabFailed(int xError);
CaptureError invalidConfiguration(const std::string& detail);
CaptureError stopped();
}  // namespace errors

/// @brief One connection to the X server with its screen and extensions. Not thread-safe:
/// each user owns its own connection.
class Connection {
  public:
    /// Opens `displayName` (empty: $DISPLAY) and asks for the extensions.
    static CaptureResult<std::unique_ptr<Connection>> open(const std::string& displayName);

    xcb_connection_t* get() const { return connection.get(); }
    xcb_window_t root() const { return screen->root; }
    PixelRect screenRect() const {
        return {0, 0, screen->width_in_pixels, screen->height_in_pixels};
    }
    const Extensions& extensions() const { return available; }
    const std::string& displayName() const { return name; }
    bool broken() const { return xcb_connection_has_error(connection.get()) != 0; }

    /// Whether root-window pixels are 32-bit little-endian B, G, R, X, the layout the
    /// converter reads.
    CaptureStatus checkPixelFormat() const;

    /// The RandR monitors in display order; the whole screen when RandR lists none.
    CaptureResult<std::vector<CaptureDisplay>> displays();
    /// The display with this identifier.
    CaptureResult<CaptureDisplay> display(std::uint32_t id);

    /// The current cursor picture with the pointer position, if XFIXES is there.
    struct PointerCursor {
        CursorImage image;
        int x = 0;
        int y = 0;
    };
    std::optional<PointerCursor> cursor();

  private:
    Connection(std::unique_ptr<xcb_connection_t, ConnectionDeleter> connection,
               xcb_screen_t* screen, std::string name);
    void queryExtensions();
    double resourceScale();

    std::unique_ptr<xcb_connection_t, ConnectionDeleter> connection;
    xcb_screen_t* screen;
    std::string name;
    Extensions available;
};

/// @brief Reads root-window pixels: through a shared-memory segment when the server takes
/// one, else with a plain GetImage (remote servers, servers without MIT-SHM).
class Grabber {
  public:
    Grabber(Connection& connection, bool allowSharedMemory);
    ~Grabber();
    Grabber(const Grabber&) = delete;
    Grabber& operator=(const Grabber&) = delete;

    /// The pixels of `area` (inside the screen), valid until the next grab.
    CaptureResult<BgraView> grab(const PixelRect& area);
    bool usesSharedMemory() const { return sharedMemory; }

  private:
    bool ensureSegment(std::size_t bytes);
    void releaseSegment();
    std::optional<BgraView> grabShared(const PixelRect& area);
    CaptureResult<BgraView> grabCopied(const PixelRect& area);

    Connection& connection;
    bool sharedMemory;
    std::uint32_t segment = 0;  // xcb_shm_seg_t, 0 when none is attached
    void* mapping = nullptr;
    std::size_t mappingSize = 0;
    Reply<xcb_get_image_reply_t> copied;  // backs the last GetImage view
};

}  // namespace velmora::x11
