#pragma once

#include <memory>

#include "platform/SerialQueue.h"
#include "session/SessionPorts.h"

namespace velmora {

class DisplaySource;
class ScreenBroadcaster;

/// @brief The session's displays over the screen broadcaster (list, choice, moving a running
/// capture) and its display source (permission, still pictures). On X11 the permission is
/// whether the display server can be reached and hands out pixels: a 1×1 grab. There is no
/// settings pane to open, so a request returns what the teacher must do instead.
///
/// Still pictures are taken on the serial queue "velmora.screen.standby" (a grab and a scale
/// take a few milliseconds, too long for the main loop); every result is posted to the main
/// loop. The broadcaster and the source must outlive this object.
class ScreenDisplayControl final : public DisplayControl {
  public:
    ScreenDisplayControl(ScreenBroadcaster& broadcaster, std::shared_ptr<DisplaySource> source,
                         EventLoop& mainLoop);
    ~ScreenDisplayControl() override;

    void refreshDisplays(std::function<void(std::vector<DisplayDescriptor>)> done) override;
    void selectDisplay(std::uint32_t displayID,
                       std::function<void(std::optional<std::string>)> done) override;
    bool preflightPermission() override;
    std::optional<std::string> requestPermission() override;
    void capturePreview(int width, std::function<void(Preview)> done) override;

  private:
    Preview grabPreview(int width);

    ScreenBroadcaster& broadcaster;
    const std::shared_ptr<DisplaySource> source;
    EventLoop& mainLoop;
    SerialQueue standbyQueue{"velmora.screen.standby"};  // last: joined before the rest goes
};

}  // namespace velmora
