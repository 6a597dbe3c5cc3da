/*
 * Builds the screen side of a session on a borrowed main loop. It makes one ScreenBroadcaster from
 * the standard environment, wraps it in the broadcaster and display controls, and lends the
 * session raw pointers to both. The display control reuses the environment's display source.
 */
#include "session/ScreenPorts.h"

#include "capture/ScreenBroadcaster.h"
#include "ops/KeepAwakeHold.h"
#include "session/TeacherViewModel.h"

namespace velmora {

ScreenPorts::ScreenPorts(EventLoop& mainLoop) {
    // The broadcaster only borrows the loop.
    auto environment = ScreenBroadcaster::Environment::standard(
        std::shared_ptr<EventLoop>(std::shared_ptr<EventLoop>(), &mainLoop));
    // The source is copied out before the environment is moved into the broadcaster.
    const std::shared_ptr<DisplaySource> source = environment.displaySource;
    screen = std::make_shared<ScreenBroadcaster>(std::move(environment));
    broadcaster = std::make_unique<ScreenBroadcasterControl>(screen);
    // The display control keeps a reference to *screen; screen is declared first, so it is
    // destroyed after both controls.
    displays = std::make_unique<ScreenDisplayControl>(*screen, source, mainLoop);
}

ScreenPorts::~ScreenPorts() = default;

void ScreenPorts::attach(SessionEnvironment& environment) {
    // The pointers are only valid while this ScreenPorts lives.
    environment.broadcaster = broadcaster.get();
    environment.displays = displays.get();
    environment.keepAwake = &sharedKeepAwakeHold();
}

}  // namespace velmora
