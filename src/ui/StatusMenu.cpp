/*
 * Rebuilds a quick-actions menu from a StatusMenuModel snapshot each time it is filled. A local
 * helper adds one entry with a shortcut hint and wires it to the model's callback.
 */
#include "ui/StatusMenu.h"

#include <QAction>
#include <QMenu>

namespace velmora {

namespace {

// The callback is moved into the slot and checked before each call, so an empty std::function
// makes the entry do nothing. The slot's context is the action itself, so the connection goes away
// with it when the menu is cleared.
QAction* item(QMenu& menu, const QString& text, const char* key, std::function<void()> action) {
    QAction* entry = menu.addAction(text);
    // Qt maps "Ctrl" to the Command key on macOS, so the hint reads as ⌘ plus the key there.
    entry->setShortcut(QKeySequence(QString("Ctrl+") + key));
    // Shown as a hint only: the window owns the live shortcuts, so none is ambiguous.
    entry->setShortcutContext(Qt::WidgetShortcut);
    QObject::connect(entry, &QAction::triggered, entry, [action = std::move(action)] {
        if (action) action();
    });
    return entry;
}

}  // namespace

void populateStatusMenu(QMenu& menu, const StatusMenuModel& model) {
    // clear() removes and deletes the menu's previous actions, so repeated calls never stack
    // duplicates.
    menu.clear();
    // Without a session the menu stays empty.
    if (!model.hasSession) return;
    QAction* title = menu.addAction("Velmora 教師端");
    title->setEnabled(false);
    menu.addSeparator();
    // The caption follows broadcastActive, while the single toggle callback handles both
    // directions.
    item(menu, model.broadcastActive ? "■ 停止廣播" : "▶ 廣播教師屏幕", "B", model.toggleBroadcast);
    item(menu, "🔒 鎖定全部學生", "L", model.lockAll);
    item(menu, "🔓 解鎖全部學生", "U", model.unlockAll);
    menu.addSeparator();
    item(menu, "開啟主視窗", "O", model.showMainWindow);
    item(menu, "進階設定", ",", model.openAdvanced);
    menu.addSeparator();
    item(menu, "退出 Velmora", "Q", model.quit);
}

}  // namespace velmora
