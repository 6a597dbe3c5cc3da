// The session's update actions against the real updater and a loopback release host.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/SessionUpdater.h"
#include "net/PeerLink.h"
#include "platform/IdSource.h"
#include "session/TeacherViewModel.h"
#include "support/RunOnLoop.h"
#include "unit/app/UpdaterTestFixture.h"

namespace velmora::test {
namespace {

// The release record built by serveRelease points its download URL here, and the signature is
// served at the same path plus ".sig".
constexpr const char* archivePath = "/web/releases/download/v2.0.0/archive.tar.gz";

class SessionUpdateActionsTest : public UpdaterTest {
  protected:
    // The view model is destroyed on the main loop, where it was created and used, before the base
    // fixture tears down the server and loop.
    void TearDown() override {
        run([&] { session.reset(); });
        UpdaterTest::TearDown();
    }
    void serveRelease() {
        // The record carries one asset, named with UpdateChecker::assetName() so the updater picks
        // it, and its URL leads to the loopback server.
        nlohmann::json release{{"tag_name", "v2.0.0"}, {"assets", nlohmann::json::array()}};
        release["assets"].push_back({{"name", UpdateChecker::assetName()},
                                     {"browser_download_url", server.url(archivePath)}});
        server.serve("/api/releases/latest", {200, "application/json", release.dump(), ""});
    }
    void startSession() {
        // The session is built and started on the main loop and given the fixture's updater.
        // Starting it alone runs the start-up check that the first test waits for.
        run([&] {
            SessionEnvironment environment(*mainLoop, *settings, IdSource::random(),
                                           peerConnectionFactory());
            environment.updates = &updater;
            session = std::make_unique<TeacherViewModel>(std::move(environment));
            session->start();
        });
    }
    template <class Fn>
    auto run(Fn fn) -> decltype(fn()) {
        return velmora::testing::runOn(*mainLoop, std::move(fn));
    }
    // Polls the session's log on the main loop every 10 ms until the fixture's patience runs out.
    // A line must equal the text exactly to count.
    bool waitLogged(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (std::chrono::steady_clock::now() < deadline) {
            const bool seen = run([&] {
                for (const auto& line : session->log())
                    if (line == text) return true;
                return false;
            });
            if (seen) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    SessionUpdater updater;
    std::unique_ptr<TeacherViewModel> session;
};

TEST_F(SessionUpdateActionsTest, StartUpCheckFindsTheReleaseAndStagingSucceedsOnce) {
    serveRelease();
    // The archive is served with a signature made by the fixture's key over its exact bytes, so it
    // verifies.
    const std::string archive = makeTarGz(installTree("#!/bin/sh\necho v2\n"));
    server.serve(archivePath, {200, "application/gzip", archive, ""});
    server.serve(std::string(archivePath) + ".sig",
                 {200, "application/octet-stream", key.signatureFile(asBytes(archive)), ""});
    startSession();
    ASSERT_TRUE(waitLogged("發現新版本（v2.0.0），可前往 GitHub 下載"));
    run([&] {
        session->startInPlaceUpdate();
        // Both presses land within one main-loop task; the log check below proves that only one
        // download started.
        session->startInPlaceUpdate();  // the second press starts nothing
        return 0;
    });
    // The staged tree is expected under the fixture folder's data/velmora/StagedUpdate.
    const auto staged = folder.path() / "data" / "velmora" / "StagedUpdate" / "Velmora-Teacher";
    ASSERT_TRUE(waitLogged("更新已解壓就緒：" + staged.string()));
    run([&] {
        EXPECT_FALSE(session->isDownloadingUpdate());
        EXPECT_EQ(session->stagedUpdateAppURL(), staged);
        EXPECT_EQ(session->updateCheckStatusText(), "更新已就緒，點擊「立即重啟」即可完成更新");
        std::size_t starts = 0;
        // Each log line equal to the download-start message adds one, since bool converts to 0 or
        // 1.
        for (const auto& line : session->log()) starts += line == "開始下載更新套件（v2.0.0）...";
        EXPECT_EQ(starts, 1u);
        return 0;
    });
}

TEST_F(SessionUpdateActionsTest, ManualCheckWithoutAReleaseHostFails) {
    // No release is served, so the check fails. Afterwards the checking flag must be cleared, and
    // the status text must equal the logged failure line.
    startSession();
    run([&] {
        session->checkForUpdatesManually();
        return 0;
    });
    ASSERT_TRUE(waitLogged("檢查失敗（無法連線 GitHub）"));
    run([&] {
        EXPECT_FALSE(session->isCheckingUpdate());
        EXPECT_EQ(session->updateCheckStatusText(), "檢查失敗（無法連線 GitHub）");
        return 0;
    });
}

TEST_F(SessionUpdateActionsTest, ATamperedArchiveClearsTheStagedApp) {
    serveRelease();
    server.serve(archivePath, {200, "application/gzip", makeTarGz(installTree("x")), ""});
    // The signature covers the bytes of "other" rather than the archive, so verification fails
    // with signatureInvalid and no staged app is reported.
    server.serve(
        std::string(archivePath) + ".sig",
        {200, "application/octet-stream", key.signatureFile(asBytes(std::string("other"))), ""});
    startSession();
    ASSERT_TRUE(waitLogged("發現新版本（v2.0.0），可前往 GitHub 下載"));
    run([&] {
        session->startInPlaceUpdate();
        return 0;
    });
    ASSERT_TRUE(waitLogged("更新準備失敗：" + UpdateError::signatureInvalid().description()));
    run([&] {
        EXPECT_FALSE(session->stagedUpdateAppURL());
        return 0;
    });
}

}  // namespace
}  // namespace velmora::test
