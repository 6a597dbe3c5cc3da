/*
 * Tests of the session's update actions against an updater whose check, download and restart
 * answers the test gives by hand. Starting the session issues one check, answered in tests as
 * entry 0; each manual check appends the next entry. Downloads keep their progress and completion
 * callbacks, and restarts record the staged path and return a preset failure.
 */
#include "SessionFixture.h"

namespace velmora::testing {
namespace {

/// An updater whose answers the test gives by hand.
struct ScriptedUpdater final : UpdateService {
    // Completions in call order; none runs until a test calls it.
    std::vector<CheckCompletion> checks;
    std::vector<std::pair<Progress, std::function<void(Preparation)>>> downloads;
    std::vector<std::filesystem::path> restarts;
    // Left empty, restart reports success.
    std::optional<std::string> restartFailure;

    void checkForUpdate(CheckCompletion completion) override {
        checks.push_back(std::move(completion));
    }
    void downloadAndPrepare(std::string, Progress progress,
                            std::function<void(Preparation)> completion) override {
        downloads.emplace_back(std::move(progress), std::move(completion));
    }
    std::optional<std::string> restartAndApply(const std::filesystem::path& staged) override {
        restarts.push_back(staged);
        return restartFailure;
    }
    std::string localDisplayVersion() override { return "1.0.0"; }
};

class UpdateActionsTest : public SessionTest {
  protected:
    void SetUp() override {
        // No discovery factory and no loop run: the start-up check is already recorded when start
        // returns.
        SessionEnvironment environment{loop, settings, ids, network.factory(), {}};
        environment.updates = &updater;
        session = std::make_unique<TeacherViewModel>(std::move(environment));
        session->start();
    }
    ScriptedUpdater updater;
};

TEST_F(UpdateActionsTest, StartUpCheckPublishesANewerReleaseOnly) {
    ASSERT_EQ(updater.checks.size(), 1u);
    // Answering the start-up check with a newer release and success publishes it.
    updater.checks[0](AvailableUpdate{"v2.0.0", "https://example.invalid/a.tar.gz"}, true);
    EXPECT_EQ(session->updateAvailable()->version, "v2.0.0");
    EXPECT_TRUE(logged("發現新版本（v2.0.0），可前往 GitHub 下載"));
}

TEST_F(UpdateActionsTest, ManualCheckReportsEachOutcome) {
    session->checkForUpdatesManually();
    EXPECT_TRUE(session->isCheckingUpdate());
    EXPECT_EQ(session->updateCheckStatusText(), "正在檢查更新…");
    // Index 1 because index 0 is the start-up check. No release and a failed check give the
    // connection-failure text.
    updater.checks[1](std::nullopt, false);
    EXPECT_FALSE(session->isCheckingUpdate());
    EXPECT_EQ(session->updateCheckStatusText(), "檢查失敗（無法連線 GitHub）");
    EXPECT_TRUE(logged("檢查失敗（無法連線 GitHub）"));
    session->checkForUpdatesManually();
    // No release with success reports the version from localDisplayVersion.
    updater.checks[2](std::nullopt, true);
    EXPECT_EQ(session->updateCheckStatusText(), "目前已是最新版本（1.0.0）");
    EXPECT_TRUE(logged("已是最新版本（1.0.0）"));
    session->checkForUpdatesManually();
    updater.checks[3](AvailableUpdate{"v3", "https://example.invalid/b"}, true);
    EXPECT_EQ(session->updateCheckStatusText(), "發現新版本（v3）");
}

TEST_F(UpdateActionsTest, DownloadStartsOnceStagesAndAFailureClearsTheStagedApp) {
    // With no release known, the call starts nothing.
    session->startInPlaceUpdate();  // nothing available
    EXPECT_TRUE(updater.downloads.empty());
    updater.checks[0](AvailableUpdate{"v2", "https://example.invalid/a.tar.gz"}, true);
    session->startInPlaceUpdate();
    // A second call while a download is running starts nothing new.
    session->startInPlaceUpdate();
    ASSERT_EQ(updater.downloads.size(), 1u);
    EXPECT_TRUE(logged("開始下載更新套件（v2）..."));
    updater.downloads[0].first(0.5, "下載中");
    EXPECT_EQ(session->updateDownloadProgress(), 0.5);
    updater.downloads[0].second({std::filesystem::path("/staged/app"), {}});
    EXPECT_FALSE(session->isDownloadingUpdate());
    EXPECT_EQ(session->stagedUpdateAppURL(), std::filesystem::path("/staged/app"));
    EXPECT_EQ(session->updateCheckStatusText(), "更新已就緒，點擊「立即重啟」即可完成更新");
    EXPECT_TRUE(logged("更新已解壓就緒：/staged/app"));

    // Starting again clears the staged app before the new download answers, and the failure then
    // leaves it empty.
    session->startInPlaceUpdate();
    ASSERT_EQ(updater.downloads.size(), 2u);
    EXPECT_FALSE(session->stagedUpdateAppURL());
    updater.downloads[1].second({std::nullopt, "簽章無效"});
    EXPECT_FALSE(session->stagedUpdateAppURL());
    EXPECT_TRUE(logged("更新準備失敗：簽章無效"));
}

TEST_F(UpdateActionsTest, RestartNeedsAStagedAppAndLogsAFailure) {
    // Without a staged app no restart is attempted.
    session->restartAndApplyUpdate();
    EXPECT_TRUE(updater.restarts.empty());
    updater.checks[0](AvailableUpdate{"v2", "https://example.invalid/a"}, true);
    session->startInPlaceUpdate();
    updater.downloads[0].second({std::filesystem::path("/staged/app"), {}});
    // restartAndApply returns this text, and the test expects it in the log.
    updater.restartFailure = "無法寫入腳本";
    session->restartAndApplyUpdate();
    ASSERT_EQ(updater.restarts.size(), 1u);
    EXPECT_TRUE(logged("正在啟動就地更新腳本並重啟..."));
    EXPECT_TRUE(logged("重啟更新失敗：無法寫入腳本"));
}

TEST_F(UpdateActionsTest, AnInvalidURLStartsNoDownload) {
    // A malformed download address starts no download.
    updater.checks[0](AvailableUpdate{"v2", "not a url"}, true);
    session->startInPlaceUpdate();
    EXPECT_TRUE(updater.downloads.empty());
}

}  // namespace
}  // namespace velmora::testing
