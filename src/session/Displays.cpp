// The displays, the screen-capture permission and the standby preview. Without a display port
// the console has nothing to list or preview, and capture is taken as permitted.
#include "session/TeacherViewModel.h"

namespace velmora {

void TeacherViewModel::refreshDisplays() {
    if (env.displays == nullptr) return;
    std::weak_ptr<int> weak = lifetime;
    env.displays->refreshDisplays([this, weak](std::vector<DisplayDescriptor> displays) {
        if (!weak.lock()) return;
        screens.displays = std::move(displays);
        const int count = static_cast<int>(screens.displays.size());
        if (count > 0 && (screens.selectedIndex < 0 || screens.selectedIndex >= count))
            screens.selectedIndex = 0;
        notifier.changed(SessionProperty::displays);
    });
}

void TeacherViewModel::selectDisplay(int index) {
    if (index < 0 || index >= static_cast<int>(screens.displays.size())) return;
    screens.selectedIndex = index;
    notifier.changed(SessionProperty::displays);
    if (env.displays == nullptr) return;
    const DisplayDescriptor display = screens.displays[static_cast<std::size_t>(index)];
    const bool live = broadcasting;
    std::weak_ptr<int> weak = lifetime;
    env.displays->selectDisplay(
        display.id, [this, weak, live, display](std::optional<std::string> failure) {
            if (!weak.lock()) return;
            if (!live) return captureStandbyPreview();  // the new display at once
            if (failure) {
                // The broadcast goes on showing the old display.
                appendLog("切換顯示器失敗：" + *failure);
                return;
            }
            send(outgoing(CommandType::switchDisplay,
                          std::to_string(display.index) + "," + std::to_string(display.id)));
            appendLog("已切換廣播顯示器至：" + display.name);
        });
}

void TeacherViewModel::checkScreenRecordingPermission() {
    const bool permitted = env.displays == nullptr || env.displays->preflightPermission();
    if (permitted == screens.permitted) return;
    screens.permitted = permitted;
    notifier.changed(SessionProperty::displays);
}

void TeacherViewModel::requestScreenRecordingPermission() {
    if (env.displays == nullptr) return;
    // There may be no settings pane to open: what the teacher has to do goes to the log.
    if (auto guidance = env.displays->requestPermission()) appendLog(*guidance);
    afterOnMain(permissionRecheckDelay, [this] {
        checkScreenRecordingPermission();
        captureStandbyPreview();
    });
}

void TeacherViewModel::captureStandbyPreview() {
    checkScreenRecordingPermission();
    if (!screens.permitted || broadcasting || env.displays == nullptr) return;
    std::weak_ptr<int> weak = lifetime;
    env.displays->capturePreview(standbyPreviewWidth, [this, weak](DisplayControl::Preview p) {
        if (weak.lock()) applyPreview(std::move(p));
    });
}

void TeacherViewModel::applyPreview(DisplayControl::Preview preview) {
    if (preview.permissionDenied && screens.permitted) {
        screens.permitted = false;
        notifier.changed(SessionProperty::displays);
    }
    // Once a broadcast runs its own previews take over; a late standby picture is dropped.
    if (!preview.image || broadcasting) return;
    screens.preview = std::move(preview.image);
    notifier.changed(SessionProperty::preview);
}

void TeacherViewModel::startStandbyPreviewLoop() {
    stopStandbyPreviewLoop();
    if (env.displays == nullptr) return;
    std::weak_ptr<int> weak = lifetime;
    screens.standbyTimer = loop.repeatEvery(standbyPreviewInterval, [this, weak] {
        if (weak.lock()) captureStandbyPreview();
    });
    postToMain([this] { captureStandbyPreview(); });
}

void TeacherViewModel::stopStandbyPreviewLoop() {
    if (screens.standbyTimer) loop.cancel(*screens.standbyTimer);
    screens.standbyTimer.reset();
}

}  // namespace velmora
