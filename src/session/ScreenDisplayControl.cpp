/*
 * Implements the session's display port by splitting the work between two objects. The broadcaster
 * lists, chooses and switches displays. The display source answers the permission checks and takes
 * screenshots. A preview is grabbed on the standby serial queue and its result is posted back to
 * the main loop, so the caller's callback never runs on the worker thread.
 */
#include "session/ScreenDisplayControl.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "capture/ContentFilter.h"
#include "capture/DisplaySource.h"
#include "capture/ScreenBroadcaster.h"
#include "ops/DiagLog.h"

namespace velmora {

namespace {

/// Failures that say capture is not possible at all, as a failed preflight does.
bool meansNoPermission(const CaptureError& error) {
    // Only these two codes set a preview's permissionDenied; any other capture error counts as an
    // ordinary failure with a null image.
    return error.code == CaptureError::Code::noXDisplay ||
           error.code == CaptureError::Code::grabFailed;
}

}  // namespace

ScreenDisplayControl::ScreenDisplayControl(ScreenBroadcaster& broadcaster,
                                           std::shared_ptr<DisplaySource> source,
                                           EventLoop& mainLoop)
    : broadcaster(broadcaster), source(std::move(source)), mainLoop(mainLoop) {}

ScreenDisplayControl::~ScreenDisplayControl() = default;

void ScreenDisplayControl::refreshDisplays(
    std::function<void(std::vector<DisplayDescriptor>)> done) {
    broadcaster.refreshDisplays(std::move(done));
}

void ScreenDisplayControl::selectDisplay(std::uint32_t displayID,
                                         std::function<void(std::optional<std::string>)> done) {
    // The broadcaster's status is turned into the port's form: success gives none and failure
    // gives the error's description text.
    broadcaster.switchDisplay(displayID, [done = std::move(done)](CaptureStatus status) {
        // A null completion is allowed and simply dropped.
        if (!done) return;
        done(status ? std::nullopt : std::optional<std::string>(status.error().description));
    });
}

bool ScreenDisplayControl::preflightPermission() {
    // Any failed preflight, whatever its code, reads as no permission.
    return source->preflight().ok();
}

std::optional<std::string> ScreenDisplayControl::requestPermission() {
    // Preflight runs again, so a permission that works now yields none and no guidance text.
    const CaptureStatus status = source->preflight();
    if (status) return std::nullopt;
    // An unset WAYLAND_DISPLAY is passed on as an empty string, never as null.
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // The last flag is true for every failure except noXDisplay, so the message can tell an
    // unreachable display server apart from one that refused the grab.
    return ScreenBroadcaster::permissionMessage(
        source->permissionGuidance(), wayland != nullptr ? wayland : "",
        status.error().code != CaptureError::Code::noXDisplay);
}

void ScreenDisplayControl::capturePreview(int width, std::function<void(Preview)> done) {
    // Captures this, which relies on standbyQueue being joined before the other members are
    // destroyed.
    standbyQueue.post([this, width, done = std::move(done)] {
        Preview preview = grabPreview(width);
        // The finished preview is moved into a main-loop task, so done always runs there and never
        // on the standby queue.
        mainLoop.post([done, preview = std::move(preview)] {
            if (done) done(preview);
        });
    });
}

// Runs on the standby queue and returns a Preview without throwing on capture errors.
ScreenDisplayControl::Preview ScreenDisplayControl::grabPreview(int width) {
    auto listed = source->displays();
    // A listing failure gives no image, and permissionDenied is set only for the codes
    // meansNoPermission accepts.
    if (!listed) return {nullptr, meansNoPermission(listed.error())};
    ShareableContent content;
    content.displays = std::move(listed).value();
    // No displays is not a permission problem: the result is a default Preview with a null image
    // and permissionDenied false.
    if (content.displays.empty()) return {};
    const auto chosen = broadcaster.selectedDisplayID();
    // Matches the broadcaster's chosen id; if none is chosen the lambda never matches.
    auto display = std::find_if(content.displays.begin(), content.displays.end(),
                                [&](const CaptureDisplay& d) { return chosen && d.id == *chosen; });
    // Falls back to the first listed display, e.g. a chosen id 7 that is no longer listed gives
    // displays[0].
    if (display == content.displays.end()) display = content.displays.begin();
    // The filter is built from the chosen display, the full listing and this process's id.
    const CaptureFilter filter =
        ContentFilter::makePreviewFilter(*display, content, static_cast<std::int32_t>(::getpid()));
    // The requested width is passed straight to the source, which does the scaling.
    auto shot = source->screenshot(filter, width);
    if (!shot) {
        DiagLog::log("待機預覽擷取失敗：" + shot.error().description);
        return {nullptr, meansNoPermission(shot.error())};
    }
    // Ownership of the screenshot moves into a shared, const image that the main loop and the UI
    // can hold.
    return {std::make_shared<const BgraImage>(std::move(shot).value()), false};
}

}  // namespace velmora
