// The quick-actions menu as the tray (or the window) shows it.
#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>

#include "DashboardFixture.h"
#include "ui/StatusMenu.h"
#include "ui/VelmoraTheme.h"

namespace velmora::testing {
namespace {

// Flattens the menu into one string per action, with each separator as "-", so a whole layout can
// be compared in a single EXPECT_EQ.
std::vector<QString> texts(const QMenu& menu) {
    std::vector<QString> out;
    for (const QAction* action : menu.actions()) {
        out.push_back(action->isSeparator() ? QString("-") : action->text());
    }
    return out;
}

TEST(StatusMenuTest, TheBroadcastItemFollowsTheBroadcastAndTheTitleIsDisabled) {
    qtApplication();
    QMenu menu;
    StatusMenuModel model;
    model.hasSession = true;
    int quits = 0;
    model.quit = [&] { ++quits; };
    populateStatusMenu(menu, model);
    // This is the layout with a session and no broadcast: a title, three classroom actions, two
    // window actions and quit, split by three separators. That makes ten entries, so index 9 is
    // the quit item.
    const std::vector<QString> idle{"Velmora 教師端",
                                    "-",
                                    "▶ 廣播教師屏幕",
                                    "🔒 鎖定全部學生",
                                    "🔓 解鎖全部學生",
                                    "-",
                                    "開啟主視窗",
                                    "進階設定",
                                    "-",
                                    "退出 Velmora"};
    EXPECT_EQ(texts(menu), idle);
    EXPECT_FALSE(menu.actions()[0]->isEnabled());
    EXPECT_EQ(menu.actions()[9]->shortcut(), QKeySequence("Ctrl+Q"));
    // Triggering the quit item must call the model's quit callback exactly once.
    menu.actions()[9]->trigger();
    EXPECT_EQ(quits, 1);

    // Rebuilt while broadcasting: the stop item replaces the start item, nothing piles up.
    model.broadcastActive = true;
    // Filling the same menu again must replace its actions rather than append to them. A size
    // equal to the idle layout shows the old entries were cleared.
    populateStatusMenu(menu, model);
    auto live = texts(menu);
    EXPECT_EQ(live.size(), idle.size());
    // Only the broadcast item at index 2 changes text with broadcastActive. The title at index 0
    // stays disabled in both states.
    EXPECT_EQ(live[2], "■ 停止廣播");
    EXPECT_TRUE(menu.actions()[2]->isEnabled());
    EXPECT_FALSE(menu.actions()[0]->isEnabled());

    model.hasSession = false;
    // Without a session the menu ends up with no actions at all, even after two earlier fills.
    populateStatusMenu(menu, model);
    EXPECT_TRUE(menu.actions().isEmpty());
}

}  // namespace
}  // namespace velmora::testing

namespace velmora::testing {
namespace {

TEST(VelmoraThemeTest, LatencyAndActivityColoursFollowTheirRules) {
    // The colour switches just above 60: a latency of 60 still gets the secondary text colour, and
    // 61 is already orange.
    EXPECT_EQ(VelmoraTheme::latencyColor(60), VelmoraTheme::studioTextSecondary());
    EXPECT_EQ(VelmoraTheme::latencyColor(61), VelmoraTheme::orange());
    // Each pair is a log line and the dot colour logDotColor must give it. The `<< line` on
    // failure names the line whose colour was wrong.
    const std::pair<const char*, QColor> lines[] = {
        {"已下發鎖定指令（3 台學生端）", VelmoraTheme::studioRedSoft()},
        {"Lock sent; 廣播 continues", VelmoraTheme::studioRedSoft()},  // the first rule wins
        {"開始廣播", VelmoraTheme::studioGreen()},
        {"Audio muted", VelmoraTheme::blue()},
        {"學生-1 重連中", VelmoraTheme::orange()},
        {"學生上線: 學生-1", VelmoraTheme::studioTextSecondary()},
    };
    for (const auto& [line, colour] : lines) {
        EXPECT_EQ(VelmoraTheme::logDotColor(line), colour) << line;
    }
}

}  // namespace
}  // namespace velmora::testing
