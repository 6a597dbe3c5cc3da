/*
 * Picks and builds the screen source: chooseDisplaySource decides from the arguments and two
 * environment values alone, and makeDefault reads those from the process, treating unset variables
 * as empty strings, then constructs the matching source.
 */
#include "capture/DisplaySourceChoice.h"

#include <cstdlib>

#include "capture/PortalDisplaySource.h"
#include "capture/X11DisplaySource.h"
#include "platform/ProcessArgs.h"

namespace velmora {

DisplaySourceKind chooseDisplaySource(const std::vector<std::string>& arguments,
                                      const std::string& waylandDisplay,
                                      const std::string& sessionType) {
    // Scanning from the end makes the last switch win; other values of the switch are ignored and
    // leave the choice to the environment.
    for (auto it = arguments.rbegin(); it != arguments.rend(); ++it) {
        if (*it == "--capture-source=x11") return DisplaySourceKind::x11;
        if (*it == "--capture-source=portal") return DisplaySourceKind::portal;
    }
    // A non-empty WAYLAND_DISPLAY chooses the portal even when XDG_SESSION_TYPE says otherwise.
    if (!waylandDisplay.empty() || sessionType == "wayland") return DisplaySourceKind::portal;
    return DisplaySourceKind::x11;
}

std::unique_ptr<DisplaySource> DisplaySource::makeDefault() {
    auto environment = [](const char* name) {
        const char* value = std::getenv(name);
        return std::string(value ? value : "");
    };
    // Without arguments the list is empty and the environment decides.
    auto args = ProcessArgs::get();
    DisplaySourceKind kind =
        chooseDisplaySource(args ? *args : std::vector<std::string>{},
                            environment("WAYLAND_DISPLAY"), environment("XDG_SESSION_TYPE"));
    if (kind == DisplaySourceKind::portal) return std::make_unique<PortalDisplaySource>();
    return std::make_unique<X11DisplaySource>();
}

}  // namespace velmora
