#include "session/TeacherViewModel.h"

namespace velmora {

// The displays, the screen-capture permission and the standby preview. Without a display
// port the console has nothing to list or preview, and capture is taken as permitted.

void TeacherViewModel::refreshDisplays() {}

void TeacherViewModel::selectDisplay(int index) {
    if (index < 0 || index >= static_cast<int>(screens.displays.size())) return;
    screens.selectedIndex = index;
    notifier.changed(SessionProperty::displays);
}

void TeacherViewModel::checkScreenRecordingPermission() {}

void TeacherViewModel::requestScreenRecordingPermission() {}

void TeacherViewModel::captureStandbyPreview() {}

void TeacherViewModel::startStandbyPreviewLoop() {}

void TeacherViewModel::stopStandbyPreviewLoop() {
    if (screens.standbyTimer) loop.cancel(*screens.standbyTimer);
    screens.standbyTimer.reset();
}

}  // namespace velmora
