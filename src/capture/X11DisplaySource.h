#pragma once

#include <string>

#include "capture/DisplaySource.h"

namespace velmora {

/// @brief The screen source of an X11 desktop: RandR monitors as displays, MIT-SHM grabs of
/// the root window when DAMAGE reports a change, the XFIXES cursor drawn in, libyuv for NV12
/// and scaling. A root-window grab cannot leave windows out (see ContentFilter). The xcb
/// types stay in the implementation files.
class X11DisplaySource final : public DisplaySource {
  public:
    struct Options {
        std::string displayName;        // empty: $DISPLAY
        bool allowSharedMemory = true;  // false: always copy pixels through the socket
    };

    X11DisplaySource() : X11DisplaySource(Options{}) {}
    explicit X11DisplaySource(Options options) : options(std::move(options)) {}

    CaptureResult<std::vector<CaptureDisplay>> displays() override;
    CaptureResult<std::unique_ptr<DisplayStream>> startCapture(
        const CaptureFilter& filter, const CaptureConfiguration& configuration,
        std::shared_ptr<EventLoop> queue, DisplayStreamHandlers handlers) override;
    CaptureResult<BgraImage> screenshot(const CaptureFilter& filter, int width,
                                        bool showsCursor = true) override;
    CaptureStatus preflight() override;
    std::string permissionGuidance() const override;

  private:
    const Options options;
};

}  // namespace velmora
