/*
 * Checks which display source is chosen from the command-line arguments, WAYLAND_DISPLAY and
 * XDG_SESSION_TYPE.
 */
#include <gtest/gtest.h>

#include "capture/DisplaySourceChoice.h"

namespace velmora {
namespace {

TEST(DisplaySourceChoiceTest, SessionKindAndSwitchPickTheSource) {
    using Kind = DisplaySourceKind;
    struct Case {
        std::vector<std::string> arguments;
        std::string waylandDisplay;
        std::string sessionType;
        Kind expected;
    };
    // A --capture-source switch overrides the environment. Without one, a non-empty
    // WAYLAND_DISPLAY or a session type of "wayland" selects the portal, and everything else,
    // including empty values, selects X11.
    const Case cases[] = {
        {{"velmora-teacher"}, "", "", Kind::x11},
        {{"velmora-teacher"}, "", "x11", Kind::x11},
        {{"velmora-teacher"}, "wayland-0", "", Kind::portal},
        {{"velmora-teacher"}, "", "wayland", Kind::portal},
        // XWayland sets DISPLAY too; the Wayland session still takes the portal.
        {{"velmora-teacher"}, "wayland-0", "wayland", Kind::portal},
        {{"velmora-teacher", "--capture-source=x11"}, "wayland-0", "wayland", Kind::x11},
        {{"velmora-teacher", "--capture-source=portal"}, "", "x11", Kind::portal},
        // The last switch given wins.
        {{"velmora-teacher", "--capture-source=x11", "--capture-source=portal"},
         "",
         "",
         Kind::portal},
    };
    for (const auto& c : cases) {
        // The message shows both environment values and the last argument, which is the switch
        // that decides when several are given.
        EXPECT_EQ(chooseDisplaySource(c.arguments, c.waylandDisplay, c.sessionType), c.expected)
            << "WAYLAND_DISPLAY=" << c.waylandDisplay << " XDG_SESSION_TYPE=" << c.sessionType
            << " last argument " << c.arguments.back();
    }
}

}  // namespace
}  // namespace velmora
