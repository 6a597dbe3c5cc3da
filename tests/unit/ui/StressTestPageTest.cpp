// The stress-test page and the top bar's badge over the console's stress test, and the Wi-Fi
// name where the dashboard shows it.
#include <QListWidget>
#include <QTest>
#include <fstream>

#include "DashboardFixture.h"
#include "ui/SettingsTab.h"
#include "ui/StressTestPage.h"
#include "ui/VelmoraTheme.h"

namespace velmora::testing {
namespace {

// Before each test the fixture opens the settings on the stress-test sub-tab and keeps a pointer
// to that page. The helpers look widgets up by object name, so renaming a widget breaks these
// tests.
class StressPageTest : public DashboardTest {
  protected:
    void SetUp() override {
        DashboardTest::SetUp();
        view->showSettingsPage(SettingsSubTab::stressTest);
        page = &view->settings().stressPage();
    }
    QString text(const char* name) const { return find<QLabel>(name)->text(); }
    QPushButton* button(const char* name) const { return find<QPushButton>(name); }
    // Collects the event list top to bottom. Newest events come first, so index 0 is the latest
    // event.
    std::vector<QString> eventLines() const {
        std::vector<QString> lines;
        auto* list = find<QListWidget>("stressEvents");
        for (int i = 0; i < list->count(); ++i) lines.push_back(list->item(i)->text());
        return lines;
    }
    // While a run is going, Stop is the only enabled control and the target buttons are locked.
    // The badge must be visible up to the view exactly while the run lasts.
    void expectControls(bool running) const {
        EXPECT_EQ(button("stressStart")->isEnabled(), !running);
        EXPECT_EQ(button("stressStop")->isEnabled(), running);
        for (const char* target : {"stressTarget-10m", "stressTarget-24h", "stressTarget-48h"}) {
            EXPECT_EQ(button(target)->isEnabled(), !running) << target;
        }
        EXPECT_EQ(button("stressBadge")->isVisibleTo(view.get()), running);
    }

    StressTestPage* page = nullptr;
};

TEST_F(StressPageTest, ControlsAndTextsFollowTheTestFromStartToStop) {
    EXPECT_EQ(text("stressState"), "待命");
    // With no target chosen yet, the start button offers the 24-hour run.
    EXPECT_EQ(button("stressStart")->text(), "開始 24 小時連續廣播 壓測");
    EXPECT_TRUE(find<QLabel>("stressNoEvents")->isVisibleTo(page));
    expectControls(false);

    // The target buttons act as a group: picking 10 minutes checks it, unchecks 24 hours and
    // retitles the start button.
    QTest::mouseClick(button("stressTarget-10m"), Qt::LeftButton);
    EXPECT_EQ(button("stressStart")->text(), "開始 10 分鐘 (快速驗證) 壓測");
    EXPECT_TRUE(button("stressTarget-10m")->isChecked());
    EXPECT_FALSE(button("stressTarget-24h")->isChecked());

    QTest::mouseClick(button("stressStart"), Qt::LeftButton);
    // The page is checked only after the fixture's loop has run the work the click queued.
    loop.runUntilIdle();
    EXPECT_EQ(stress->manager().target(), StressTestTarget::tenMinutes);
    EXPECT_EQ(text("stressState"), "壓測運行中");
    expectControls(true);
    EXPECT_FALSE(find<QLabel>("stressNoEvents")->isVisibleTo(page));
    auto lines = eventLines();
    ASSERT_GE(lines.size(), 2u);
    // Newest first: the start line is the oldest of the run.
    EXPECT_TRUE(lines.back().endsWith("[INFO] === 啟動 Velmora 10 分鐘 (快速驗證) 壓力測試 ==="))
        << lines.back().toStdString();

    // After 5 s of a 600 s run, progress is 5/600 = 0.83%, shown with one decimal as 0.8%. The
    // remaining time is 595 s, shown as 00:09:55. The badge shows the elapsed time.
    loop.advance(std::chrono::seconds(5));
    EXPECT_EQ(text("stressProgress"), "進度：0.8%");
    EXPECT_EQ(text("stressElapsed"), "已運行 00:00:05");
    EXPECT_EQ(text("stressRemaining"), "剩餘 00:09:55");
    EXPECT_EQ(button("stressBadge")->text(), "壓測 00:00:05");
    EXPECT_EQ(text("stressMemory"), "64.0 MB");
    EXPECT_EQ(text("stressMemoryDetail"), "峰值 64.0 MB (穩定無洩漏)");

    QTest::mouseClick(button("stressStop"), Qt::LeftButton);
    loop.runUntilIdle();
    EXPECT_EQ(text("stressState"), "手動終止");
    expectControls(false);
    // After the stop, the newest line at the front is the warning, carrying the same 5 s run
    // length.
    EXPECT_TRUE(eventLines().front().contains("[WARN] 使用者手動停止壓力測試。持續運行：00:00:05"));
}

TEST_F(StressPageTest, TheBadgeOpensTheStressPage) {
    QTest::mouseClick(button("stressStart"), Qt::LeftButton);
    loop.runUntilIdle();
    // Switching away to the studio tab first shows that the badge click itself moves the view to
    // the stress page.
    view->showTab(DeltaStudioTab::studio);
    QTest::mouseClick(button("stressBadge"), Qt::LeftButton);
    EXPECT_EQ(view->selectedTab(), DeltaStudioTab::settings);
    EXPECT_EQ(view->settings().subTab(), SettingsSubTab::stressTest);
    EXPECT_EQ(button("stressBadge")->toolTip(), "查看 24H/48H 壓力測試儀表板");
}

TEST_F(StressPageTest, EventsShowPeerTextAsTypedInTheirLevelsColour) {
    QTest::mouseClick(button("stressStart"), Qt::LeftButton);
    // The peer name contains HTML tags. The expected text keeps them literally, so the list shows
    // text as typed rather than rendered.
    stress->manager().recordDisconnect("<b>學生-1</b>");
    stress->manager().recordReconnect("<b>學生-1</b>");
    loop.runUntilIdle();
    auto* list = find<QListWidget>("stressEvents");
    ASSERT_GE(list->count(), 2);
    EXPECT_TRUE(
        list->item(0)->text().endsWith("[PASS] 學生機「<b>學生-1</b>」重新連線成功 (累計重連: 1)"));
    // Item 0 is the newer reconnect line (PASS, green). Item 1 is the disconnect before it
    // (orange).
    EXPECT_EQ(list->item(0)->foreground().color(), VelmoraTheme::studioGreen());
    EXPECT_EQ(list->item(1)->foreground().color(), VelmoraTheme::orange());
    EXPECT_EQ(text("stressDisconnects"), "1 次");
    EXPECT_EQ(text("stressReconnects"), "1 次");
}

TEST_F(StressPageTest, ExportWritesTheReportWhereTheTeacherChoseAndSaysWhenItCannot) {
    const auto chosen = configHome / "report.txt";
    std::filesystem::create_directories(configHome);
    std::optional<std::filesystem::path> answer;
    // Replacing chooseReportFile keeps a real file dialog from opening. Returning nullopt stands
    // for the teacher cancelling.
    page->chooseReportFile = [&] { return answer; };
    auto* status = find<QLabel>("stressExportStatus");

    answer = std::nullopt;  // cancelled
    QTest::mouseClick(button("stressExport"), Qt::LeftButton);
    // A cancelled choice writes nothing and creates no file.
    EXPECT_FALSE(std::filesystem::exists(chosen));

    answer = chosen;
    QTest::mouseClick(button("stressExport"), Qt::LeftButton);
    std::ifstream written(chosen);
    std::string first, title;
    std::getline(written, first);
    std::getline(written, title);
    // The report opens with a rule of 60 '=' characters followed by the title line. A successful
    // export leaves the status label empty.
    EXPECT_EQ(first, std::string(60, '='));
    EXPECT_EQ(title, "Velmora 屏幕廣播穩定性壓力測試診斷報告");
    EXPECT_TRUE(status->text().isEmpty());

    // Only configHome was created, so this parent folder does not exist. The write fails and the
    // status label must show the warning prefix.
    answer = configHome / "missing-folder" / "report.txt";
    QTest::mouseClick(button("stressExport"), Qt::LeftButton);
    EXPECT_TRUE(status->text().startsWith("⚠️ 無法匯出壓測診斷報告："))
        << status->text().toStdString();
}

TEST_F(DashboardTest, TheWiFiNameShowsInTheSidebarAndTheStreamCard) {
    // Before any network report, the sidebar shows the placeholder "Wi-Fi".
    EXPECT_EQ(find<QLabel>("wifiName")->text(), "Wi-Fi");
    wifi.report("教室 301");
    loop.runUntilIdle();
    // One report must update both the sidebar and the stream card.
    EXPECT_EQ(find<QLabel>("wifiName")->text(), "教室 301");
    EXPECT_EQ(find<QLabel>("streamNetwork")->text(), "教室 301");
}

}  // namespace
}  // namespace velmora::testing
