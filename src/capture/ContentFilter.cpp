/*
 * Builds capture filters from a snapshot of shareable content. current() gathers this process's
 * id, the audio switch and both program prefixes, and makeCaptureFilter uses them to choose
 * between leaving out whole applications by process id or only their windows. Both builders start
 * from the whole display, and the preview builder looks only at this process's id.
 */
#include "capture/ContentFilter.h"

#include <unistd.h>

#include <algorithm>

#include "platform/ProcessArgs.h"

namespace velmora {
namespace {

// An empty prefix matches nothing, so an unset identifier never marks every application as ours.
bool beginsWith(const std::string& text, const std::string& prefix) {
    return !prefix.empty() && text.starts_with(prefix);
}

bool isOurs(const ShareableApplication& app, const FilterContext& context) {
    return app.processID == context.ownProcessID ||
           beginsWith(app.bundleIdentifier, context.studentBundlePrefix) ||
           beginsWith(app.bundleIdentifier, context.teacherBundlePrefix);
}

}  // namespace

// Fields in declaration order: process id, switch, then the student and teacher prefixes.
FilterContext FilterContext::current() {
    return {static_cast<std::int32_t>(getpid()),
            ProcessArgs::contains(ContentFilter::captureAllLocalAudioSwitch),
            std::string(ContentFilter::studentBundleIdentifier),
            std::string(ContentFilter::teacherBundleIdentifier)};
}

CaptureFilter ContentFilter::makeCaptureFilter(const CaptureDisplay& display,
                                               const ShareableContent* content,
                                               const FilterContext& context) {
    CaptureFilter filter = CaptureFilter::wholeDisplay(display.id);
    if (!content) return filter;

    // Only the student prefix decides the mode; a teacher program alone leads to window exclusion.
    bool studentRunsHere =
        std::any_of(content->applications.begin(), content->applications.end(),
                    [&](const ShareableApplication& app) {
                        return beginsWith(app.bundleIdentifier, context.studentBundlePrefix);
                    });
    if (studentRunsHere && !context.captureAllLocalAudio) {
        filter.exclusion = CaptureFilter::Exclusion::applications;
        for (const auto& app : content->applications) {
            // Each listed application that is this process or carries either prefix is left out by
            // its process id.
            if (isOurs(app, context)) filter.excludedProcessIDs.push_back(app.processID);
        }
        return filter;
    }

    filter.exclusion = CaptureFilter::Exclusion::windows;
    for (const auto& window : content->windows) {
        // A window without an owning application (desktop, panels) always stays.
        if (window.owningApplication && isOurs(*window.owningApplication, context)) {
            filter.excludedWindowIDs.push_back(window.windowID);
        }
    }
    return filter;
}

CaptureFilter ContentFilter::makePreviewFilter(const CaptureDisplay& display,
                                               const ShareableContent& content,
                                               std::int32_t ownProcessID) {
    CaptureFilter filter = CaptureFilter::wholeDisplay(display.id);
    bool listed = std::any_of(content.applications.begin(), content.applications.end(),
                              [&](const auto& app) { return app.processID == ownProcessID; });
    if (listed) {
        filter.exclusion = CaptureFilter::Exclusion::applications;
        filter.excludedProcessIDs.push_back(ownProcessID);
        return filter;
    }
    // Without this process in the list, its windows are matched by owner id; when none match, the
    // filter excludes nothing although its mode is windows.
    filter.exclusion = CaptureFilter::Exclusion::windows;
    for (const auto& window : content.windows) {
        if (window.owningApplication && window.owningApplication->processID == ownProcessID) {
            filter.excludedWindowIDs.push_back(window.windowID);
        }
    }
    return filter;
}

}  // namespace velmora
