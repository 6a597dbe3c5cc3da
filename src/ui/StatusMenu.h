#pragma once

#include <functional>

class QMenu;

namespace velmora {

/// What the quick-actions menu needs at the moment it opens.
struct StatusMenuModel {
    bool hasSession = false;
    bool broadcastActive = false;
    std::function<void()> toggleBroadcast;
    std::function<void()> lockAll;
    std::function<void()> unlockAll;
    std::function<void()> showMainWindow;
    std::function<void()> openAdvanced;
    std::function<void()> quit;
};

/// @brief Fills the menu afresh (the tray's, or the window's where no tray exists): the
/// disabled title, the broadcast toggle, lock and unlock, the window, the settings and quit.
/// Empty while there is no session.
void populateStatusMenu(QMenu& menu, const StatusMenuModel& model);

}  // namespace velmora
