#pragma once

#include <memory>

#include "session/ScreenBroadcasterControl.h"
#include "session/ScreenDisplayControl.h"

namespace velmora {

class EventLoop;
class ScreenBroadcaster;
struct SessionEnvironment;

/// @brief The console's screen and system sound behind the session's ports: one screen
/// broadcaster on the desktop's display source (X11, or the screen-sharing portal on Wayland)
/// serving the broadcast, the display list, the permission and the standby preview. Its
/// callbacks land on `mainLoop`, which must outlive it.
class ScreenPorts {
  public:
    explicit ScreenPorts(EventLoop& mainLoop);
    ~ScreenPorts();
    ScreenPorts(const ScreenPorts&) = delete;
    ScreenPorts& operator=(const ScreenPorts&) = delete;

    /// Gives the session the broadcaster and the displays (and the shared keep-awake hold).
    void attach(SessionEnvironment& environment);

  private:
    std::shared_ptr<ScreenBroadcaster> screen;
    std::unique_ptr<ScreenBroadcasterControl> broadcaster;
    std::unique_ptr<ScreenDisplayControl> displays;
};

}  // namespace velmora
