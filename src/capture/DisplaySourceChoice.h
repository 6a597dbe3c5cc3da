#pragma once

#include <string>
#include <vector>

namespace velmora {

enum class DisplaySourceKind { x11, portal };

/// @brief Which screen source fits this session: "--capture-source=x11" or
/// "--capture-source=portal" among the process arguments wins (the last one given);
/// otherwise a Wayland session (WAYLAND_DISPLAY set, or XDG_SESSION_TYPE "wayland") takes
/// the portal and anything else X11.
DisplaySourceKind chooseDisplaySource(const std::vector<std::string>& arguments,
                                      const std::string& waylandDisplay,
                                      const std::string& sessionType);

}  // namespace velmora
