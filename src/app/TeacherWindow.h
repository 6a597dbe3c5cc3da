#pragma once

#include <QMainWindow>
#include <memory>

class QMenu;
class QSystemTrayIcon;

namespace velmora {

class DashboardActions;
class DeltaStudioView;
class QtQuitPrompts;
class VelmoraAppState;

/// @brief The console's one window: the dashboard, the quick-actions menu (in the tray, or in
/// the window's menu bar where the desktop has none) and the guarded ways to quit.
class TeacherWindow : public QMainWindow {
  public:
    static constexpr int minimumWidth = 960;
    static constexpr int minimumHeight = 620;

    TeacherWindow(DashboardActions& actions, VelmoraAppState& appState);
    ~TeacherWindow() override;

    DeltaStudioView& dashboard() const { return *view; }
    /// Window close, Ctrl+Q and the menus' quit: through the quit guard.
    void requestQuit();
    void showMainWindow();
    void openAdvanced();
    /// Installs the tray icon, or the window's menu where no tray exists.
    void installMenus();
    /// The tray icon and its menu; null where the desktop has no tray.
    QSystemTrayIcon* trayIcon() const { return tray; }
    QMenu* trayIconMenu() const { return trayMenu.get(); }
    /// Called once, when the window is first on screen.
    std::function<void()> onFirstShown;

  protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    void fillMenu(QMenu& menu);
    void addShortcuts();

    DashboardActions& actions;
    VelmoraAppState& appState;
    DeltaStudioView* view;
    std::unique_ptr<QtQuitPrompts> prompts;
    QSystemTrayIcon* tray = nullptr;
    std::unique_ptr<QMenu> trayMenu;
    bool shown = false;
};

}  // namespace velmora
