/*
 * Implements the console's main window. It holds the dashboard view as central widget,
 * application-wide shortcuts, a quick-actions menu in the tray or in the menu bar, and quit
 * requests routed through QuitGuard with Qt prompts. Each menu is rebuilt from a StatusMenuModel
 * every time it opens, so it follows the current broadcast state. onFirstShown fires only on the
 * first show event.
 */
#include "app/TeacherWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QMenuBar>
#include <QPainter>
#include <QShortcut>
#include <QSystemTrayIcon>

#include "app/QtQuitPrompts.h"
#include "app/QuitGuard.h"
#include "ui/DashboardActions.h"
#include "ui/DeltaStudioView.h"
#include "ui/StatusMenu.h"
#include "ui/VelmoraAppState.h"

namespace velmora {

namespace {

/// Two overlapping rectangles: the product's mark in the tray.
QIcon productMark() {
    // On a 32×32 transparent canvas, the two outlines are offset by 8 px across and 5 px up, so
    // they overlap.
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(0xE6, 0xE9, 0xEF), 2.5));
    painter.drawRoundedRect(QRectF(3, 9, 18, 14), 3, 3);
    painter.drawRoundedRect(QRectF(11, 4, 18, 14), 3, 3);
    return QIcon(pixmap);
}

}  // namespace

TeacherWindow::TeacherWindow(DashboardActions& actions, VelmoraAppState& appState)
    : actions(actions), appState(appState), prompts(std::make_unique<QtQuitPrompts>(this)) {
    setWindowTitle("Velmora 教師端");
    setMinimumSize(minimumWidth, minimumHeight);
    resize(1280, 800);
    view = new DeltaStudioView(actions, appState, this);
    setCentralWidget(view);
    addShortcuts();
}

TeacherWindow::~TeacherWindow() = default;

void TeacherWindow::addShortcuts() {
    const std::pair<const char*, std::function<void()>> keys[] = {
        {"Ctrl+Q", [this] { requestQuit(); }},
        {"Ctrl+L", [this] { actions.sendLock(); }},
        {"Ctrl+U", [this] { actions.sendUnlock(); }},
        {"Ctrl+O", [this] { showMainWindow(); }},
        {"Ctrl+,", [this] { openAdvanced(); }},
        {"Ctrl+B", [this] { actions.toggleBroadcast(); }},
    };
    for (const auto& [key, action] : keys) {
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        // ApplicationShortcut makes each key work from any of the application's windows, not only
        // while this one has focus.
        shortcut->setContext(Qt::ApplicationShortcut);
        connect(shortcut, &QShortcut::activated, this, action);
    }
}

void TeacherWindow::fillMenu(QMenu& menu) {
    // Called on aboutToShow, so each opening reads broadcastActive afresh.
    StatusMenuModel model;
    model.hasSession = true;
    model.broadcastActive = actions.broadcastActive();
    model.toggleBroadcast = [this] { actions.toggleBroadcast(); };
    model.lockAll = [this] { actions.sendLock(); };
    model.unlockAll = [this] { actions.sendUnlock(); };
    model.showMainWindow = [this] { showMainWindow(); };
    model.openAdvanced = [this] { openAdvanced(); };
    model.quit = [this] { requestQuit(); };
    populateStatusMenu(menu, model);
}

void TeacherWindow::installMenus() {
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        // The tray menu is kept by unique_ptr because setContextMenu does not take ownership; the
        // menu-bar menu is owned by the menu bar.
        trayMenu = std::make_unique<QMenu>();
        connect(trayMenu.get(), &QMenu::aboutToShow, this, [this] { fillMenu(*trayMenu); });
        tray = new QSystemTrayIcon(productMark(), this);
        tray->setToolTip("Velmora");
        tray->setContextMenu(trayMenu.get());
        tray->show();
        return;
    }
    QMenu* menu = menuBar()->addMenu("Velmora");
    connect(menu, &QMenu::aboutToShow, this, [this, menu] { fillMenu(*menu); });
}

void TeacherWindow::requestQuit() {
    // QuitGuard decides, possibly asking through the prompts; a refusal leaves the app running.
    if (!QuitGuard::requestQuit(*prompts)) return;
    QApplication::quit();
}

void TeacherWindow::showMainWindow() {
    // showNormal comes first, since show alone leaves a minimized window minimized.
    if (isMinimized()) showNormal();
    show();
    raise();
    activateWindow();
}

void TeacherWindow::openAdvanced() {
    appState.setTab(VelmoraTab::advanced);
    showMainWindow();
}

void TeacherWindow::closeEvent(QCloseEvent* event) {
    // A refused close is ignored and the window stays open; an accepted one quits the whole
    // application.
    if (!QuitGuard::requestQuit(*prompts)) {
        event->ignore();
        return;
    }
    event->accept();
    QApplication::quit();
}

void TeacherWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // Later shows, such as bringing the window forward again, skip the callback.
    if (shown) return;
    shown = true;
    if (onFirstShown) onFirstShown();
}

}  // namespace velmora
