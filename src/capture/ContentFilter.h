#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/CaptureDisplay.h"

namespace velmora {

/// @brief A running application as a capture facility lists it.
struct ShareableApplication {
    std::int32_t processID = 0;
    std::string bundleIdentifier;

    bool operator==(const ShareableApplication&) const = default;
};

/// @brief An on-screen window and the application that owns it, when known.
struct ShareableWindow {
    std::uint32_t windowID = 0;
    std::optional<ShareableApplication> owningApplication;
};

/// @brief A snapshot of what can be captured: displays, applications, windows.
struct ShareableContent {
    std::vector<CaptureDisplay> displays;
    std::vector<ShareableApplication> applications;
    std::vector<ShareableWindow> windows;
};

/// @brief What to capture: one display, possibly without some applications or windows.
struct CaptureFilter {
    enum class Exclusion {
        none,          // the whole display
        applications,  // excludedProcessIDs are left out, with their sound
        windows,       // excludedWindowIDs are left out; all local sound stays
    };

    std::uint32_t displayID = 0;
    Exclusion exclusion = Exclusion::none;
    std::vector<std::int32_t> excludedProcessIDs;
    std::vector<std::uint32_t> excludedWindowIDs;

    static CaptureFilter wholeDisplay(std::uint32_t displayID) { return {displayID, {}, {}, {}}; }
    bool operator==(const CaptureFilter&) const = default;
};

/// @brief The facts about this process that the filter decision reads.
struct FilterContext {
    std::int32_t ownProcessID = 0;
    bool captureAllLocalAudio = false;  // "--capture-all-local-audio" was given
    std::string studentBundlePrefix;
    std::string teacherBundlePrefix;

    /// This process: its id, its arguments and the system's program identifiers.
    static FilterContext current();
};

/// @brief The decision which applications and windows a broadcast leaves out, as a pure
/// function of the shareable content and this process's facts.
///
/// The X11 source grabs the root window, so it cannot leave anything out: it honours the
/// filter's display and ignores the exclusions. Excluding windows needs a compositor-level
/// capture (a Wayland portal session, or rebuilding the desktop from Composite pixmaps); the
/// decision is kept here, tested, for the capture facility that can apply it.
class ContentFilter {
  public:
    static constexpr std::string_view captureAllLocalAudioSwitch = "--capture-all-local-audio";
    // The program identifiers of the console and of the student program (the application
    // layer's BuildInfo carries the same two; capture code cannot include it).
    static constexpr std::string_view teacherBundleIdentifier = "velmora-teacher";
    static constexpr std::string_view studentBundleIdentifier = "velmora-student";

    /// The broadcast's filter. With a student program running on this machine (and without
    /// the switch) whole applications are left out, which also removes their sound: this
    /// process and every application of either program. Otherwise, with content, only their
    /// windows are left out and all sound stays. Without content, the whole display.
    static CaptureFilter makeCaptureFilter(const CaptureDisplay& display,
                                           const ShareableContent* content,
                                           const FilterContext& context);

    /// The standby preview's filter: this process's application when it is listed, else the
    /// windows this process owns.
    static CaptureFilter makePreviewFilter(const CaptureDisplay& display,
                                           const ShareableContent& content,
                                           std::int32_t ownProcessID);
};

}  // namespace velmora
