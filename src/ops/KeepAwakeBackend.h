#pragma once

#include <memory>
#include <optional>
#include <string>

namespace velmora {

/// @brief One held inhibition of display sleep and idle system sleep. Ending it (end(), or
/// destruction) lets the machine sleep again.
class KeepAwakeActivity {
  public:
    virtual ~KeepAwakeActivity() = default;
    /// Ends the inhibition; returns a reason when the facility refused or could not be reached
    /// (the inhibition is still dropped on our side). Called at most once.
    virtual std::optional<std::string> end() = 0;
};

/// What beginning an activity gave: the activity, or why no facility could hold one.
struct KeepAwakeAttempt {
    std::unique_ptr<KeepAwakeActivity> activity;
    std::string error;  // set when activity is null
};

/// @brief The facility that keeps the display awake, behind a seam so DisplayKeepAlive's
/// counting is tested with a fake. Calls may block briefly (bounded bus calls); DisplayKeepAlive
/// makes them on its own queue, never on the caller's thread.
class KeepAwakeBackend {
  public:
    virtual ~KeepAwakeBackend() = default;
    virtual KeepAwakeAttempt beginActivity(const std::string& reason) = 0;
};

/// Where the desktop's facilities are found; tests point them at private buses and displays.
struct KeepAwakeFacilities {
    std::optional<std::string> sessionBusAddress;  // none: the user's session bus, if any
    std::optional<std::string> systemBusAddress;   // none: the system bus
    std::optional<std::string> x11Display;         // none: $DISPLAY
};

/// The desktop's facilities, tried in order: org.freedesktop.ScreenSaver on the session bus,
/// a logind "idle" inhibitor on the system bus, then suspending the X11 screen saver with
/// DPMS switched off. The first that holds wins. The logind inhibitor blocks idle handling
/// only: the teacher closing the lid or choosing suspend still suspends the machine.
std::unique_ptr<KeepAwakeBackend> makeDesktopKeepAwakeBackend(KeepAwakeFacilities facilities = {});

}  // namespace velmora
