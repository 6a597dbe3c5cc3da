#include "app/UiTestHook.h"

#include <time.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFontInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTextStream>
#include <QTimer>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "app/QuitGuard.h"
#include "app/TeacherWindow.h"
#include "ui/DashboardActions.h"
#include "ui/DeltaStudioView.h"
#include "ui/SettingsTab.h"
#include "ui/StudentSidebar.h"

namespace velmora {

namespace {

/// Pictographs and symbols drawn by the emoji font, not by the text font.
bool isEmojiOrSymbol(char32_t c) {
    return (c >= 0x2190 && c <= 0x2BFF) || (c >= 0x1F000) || c == 0xFE0F || c == 0x25CF ||
           c == 0x25A0 || c == 0x25B6;
}

bool isCJK(char32_t c) {
    return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0xFF00 && c <= 0xFFEF);
}

/// Characters of every visible text in the window that its widget's font cannot draw.
void checkGlyphs(QWidget& root, std::set<char32_t>& missing, std::size_t& checked) {
    const auto check = [&](QWidget* widget, const QString& text) {
        const QFontMetrics metrics(widget->font());
        for (char32_t c : text.toUcs4()) {
            if (c < 0x80) continue;
            ++checked;
            if (!metrics.inFontUcs4(c)) missing.insert(c);
        }
    };
    for (auto* label : root.findChildren<QLabel*>()) check(label, label->text());
    for (auto* button : root.findChildren<QAbstractButton*>()) check(button, button->text());
    for (auto* field : root.findChildren<QLineEdit*>()) check(field, field->placeholderText());
}

void finish(TeacherWindow& window, const QString& folder, std::chrono::milliseconds shown,
            bool broadcastClicked) {
    auto& view = window.dashboard();
    QDir().mkpath(folder);
    const std::pair<DeltaStudioTab, const char*> tabs[] = {{DeltaStudioTab::studio, "studio"},
                                                           {DeltaStudioTab::tools, "tools"}};
    for (const auto& [tab, name] : tabs) {
        view.showTab(tab);
        QApplication::processEvents();
        window.grab().save(folder + "/tab-" + name + ".png");
    }
    for (SettingsSubTab page : allSettingsSubTabs) {
        view.showSettingsPage(page);
        QApplication::processEvents();
        window.grab().save(folder + "/settings-" + QString::number(static_cast<int>(page)) +
                           ".png");
    }
    std::set<char32_t> missing;
    std::size_t checked = 0;
    checkGlyphs(window, missing, checked);
    std::ostringstream report;
    report << "shown_ms=" << shown.count() << "\n";
    report << "font=" << QFontInfo(window.font()).family().toStdString() << "\n";
    report << "checked_characters=" << checked << "\n";
    std::size_t missingCJK = 0;
    report << "missing=";
    for (char32_t c : missing) {
        report << "U+" << std::hex << static_cast<unsigned>(c) << std::dec << " ";
        if (isCJK(c)) ++missingCJK;
    }
    report << "\nmissing_cjk=" << missingCJK << "\n";
    // Symbols outside the text font (emoji, arrows) come from the fallback fonts.
    std::size_t missingText = 0;
    for (char32_t c : missing) missingText += !isEmojiOrSymbol(c) && !isCJK(c);
    report << "missing_other_text=" << missingText << "\n";
    for (const auto& name : view.sidebar().shownNames()) {
        report << "student=" << name.toStdString() << "\n";
    }
    report << "broadcast_clicked=" << (broadcastClicked ? 1 : 0) << "\n";
    report << "width=" << window.width() << "\nheight=" << window.height() << "\n";
    std::ofstream(folder.toStdString() + "/report.txt") << report.str();
    QuitGuard::authorizeQuit();
    QApplication::quit();
}

/// Writes `text` to `path` whole: a reader waiting for the file never sees half of it.
void writeWhole(const QString& path, const std::string& text) {
    const std::string partial = path.toStdString() + ".part";
    std::ofstream(partial) << text;
    std::rename(partial.c_str(), path.toStdString().c_str());
}

/// The tray for the test's tray host: once the icon sits in the tray, tray.txt tells so (the
/// icon's geometry as Qt reports it, which for an embedded icon is relative to the tray: the
/// test finds the screen position on the X server); when its menu opens
/// (by that click), the items go to tray-menu.txt ("enabled|text" per line, separators as
/// "-") and a picture of the screen with the open menu to tray-menu.png, and the menu closes.
class TrayProbe {
  public:
    TrayProbe(TeacherWindow& window, QString folder) : window(window), folder(std::move(folder)) {
        if (QMenu* menu = window.trayIconMenu()) {
            // Queued: the window's own handler fills the menu first.
            QObject::connect(
                menu, &QMenu::aboutToShow, &window,
                [this] { QTimer::singleShot(500, &this->window, [this] { recordMenu(); }); },
                Qt::QueuedConnection);
        }
    }

    /// Called on the hook's poll; true once the icon's place is known (or there is no tray).
    bool placed() {
        if (written) return true;
        QSystemTrayIcon* icon = window.trayIcon();
        if (icon == nullptr) return written = true;
        const QRect where = icon->geometry();
        if (where.isEmpty()) return false;
        std::ostringstream text;
        text << where.x() << " " << where.y() << " " << where.width() << " " << where.height()
             << "\n";
        writeWhole(folder + "/tray.txt", text.str());
        return written = true;
    }

  private:
    void recordMenu() {
        QMenu* menu = window.trayIconMenu();
        if (menu == nullptr || !menu->isVisible()) return;
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            screen->grabWindow(0).save(folder + "/tray-menu.png");
        }
        std::ostringstream items;
        for (QAction* action : menu->actions()) {
            if (action->isSeparator()) {
                items << "-\n";
                continue;
            }
            items << (action->isEnabled() ? 1 : 0) << "|" << action->text().toStdString();
            if (!action->shortcut().isEmpty()) {
                items << "|" << action->shortcut().toString().toStdString();
            }
            items << "\n";
        }
        menu->hide();
        writeWhole(folder + "/tray-menu.txt", items.str());
    }

    TeacherWindow& window;
    const QString folder;
    bool written = false;
};

}  // namespace

std::chrono::milliseconds sinceProcessStart() {
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long start = 0;
    for (int i = 3; i <= 22 && fields >> field; ++i) {
        if (i == 22) start = std::stoull(field);
    }
    timespec boot{};
    clock_gettime(CLOCK_BOOTTIME, &boot);
    const double nowTicks = (static_cast<double>(boot.tv_sec) + boot.tv_nsec / 1e9) *
                            static_cast<double>(sysconf(_SC_CLK_TCK));
    const double ms = (nowTicks - static_cast<double>(start)) * 1000.0 /
                      static_cast<double>(sysconf(_SC_CLK_TCK));
    return std::chrono::milliseconds(static_cast<long long>(ms));
}

void installUiTestHook(TeacherWindow& window, const DashboardActions& actions,
                       std::chrono::milliseconds shownAfterStart) {
    const QString folder = qEnvironmentVariable("VELMORA_UI_TEST_DIR");
    if (folder.isEmpty()) return;
    const int wanted = qEnvironmentVariableIntValue("VELMORA_UI_TEST_STUDENTS");
    const QString gate = qEnvironmentVariable("VELMORA_UI_TEST_AFTER");
    QDir().mkpath(folder);
    auto tray = std::make_shared<TrayProbe>(window, folder);
    auto* poll = new QTimer(&window);
    auto waited = std::make_shared<int>(0);
    QObject::connect(poll, &QTimer::timeout, &window, [=, &window, &actions] {
        const bool trayPlaced = tray->placed();
        const bool ready = static_cast<int>(actions.onlineCount()) >= wanted &&
                           (gate.isEmpty() || QFile::exists(gate)) && trayPlaced;
        if (!ready && ++*waited < 450) return;
        poll->stop();
        // The broadcast is clicked like a teacher would, when this build can broadcast; the
        // pictures are taken a few seconds later so the students have received frames.
        // Every student is chosen first, as a teacher does with "All students".
        auto* broadcast = window.findChild<QPushButton*>("broadcastButton");
        const bool clicked = broadcast != nullptr && broadcast->isEnabled();
        if (clicked) {
            if (auto* all = window.findChild<QAbstractButton*>("allStudentsToggle");
                all != nullptr && !all->isChecked()) {
                all->click();
            }
            broadcast->click();
        }
        QTimer::singleShot(clicked ? 5000 : 0, &window,
                           [=, &window] { finish(window, folder, shownAfterStart, clicked); });
    });
    poll->start(200);
}

}  // namespace velmora
