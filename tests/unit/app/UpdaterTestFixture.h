/*
 * Base fixture for updater tests. SetUp installs an in-memory settings store, a log folder, a
 * SerialQueue main loop, a recorder for opened URLs, and a configuration aimed at the loopback
 * server and the test folder; TearDown undoes each of these. checkNow and prepareNow turn the
 * asynchronous UpdateChecker calls into blocking ones through promises, and record whether each
 * callback ran on the main loop.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>

#include "app/UpdateChecker.h"
#include "ops/DiagLog.h"
#include "platform/SerialQueue.h"
#include "platform/Settings.h"
#include "unit/app/LoopbackHttpServer.h"
#include "unit/app/UpdaterFixtures.h"

namespace velmora::test {

/// A loopback release host, an in-memory settings store, a private log folder, a main loop
/// of its own and a build whose version is 1.0.0 and whose release key is `key`.
class UpdaterTest : public ::testing::Test {
  protected:
    // The upper bound on waiting for any asynchronous completion before the test records a
    // failure.
    static constexpr auto patience = std::chrono::seconds(60);

    void SetUp() override {
        settings = std::make_shared<MemorySettingsStore>();
        Settings::setShared(settings);
        DiagLog::setDirectoryForTesting(folder.path() / "log");
        mainLoop = std::make_shared<SerialQueue>("test.main");
        UpdateChecker::setMainLoop(mainLoop);
        // The handler may run on another thread, so the list is guarded by openedMutex.
        UpdateChecker::setOpenURLHandler([this](const std::string& url) {
            std::lock_guard lock(openedMutex);
            opened.push_back(url);
        });
        std::filesystem::create_directories(folder.path() / "tmp");
        // key is built when the member is initialized, before SetUp, so its public key is ready
        // here.
        configure("velmora-teacher", key.publicKeyHex());
    }

    void TearDown() override {
        DiagLog::flush();
        UpdateChecker::setMainLoop(nullptr);
        UpdateChecker::setOpenURLHandler({});
        UpdateChecker::setConfigurationForTesting(std::nullopt);
        Settings::setShared(std::make_shared<MemorySettingsStore>());
    }

    void configure(const std::string& identifier, const std::string& publicKey) {
        UpdaterConfiguration config;
        config.apiBase = server.url("/api/");
        config.webBase = server.url("/web");
        config.identifier = identifier;
        config.displayVersion = "1.0.0";
        config.releasePublicKey = publicKey;
        config.stagingFolder = folder.path() / "data" / "velmora" / "StagedUpdate";
        config.temporaryFolder = folder.path() / "tmp";
        UpdateChecker::setConfigurationForTesting(config);
    }

    struct CheckResult {
        std::optional<UpdateInfo> info;
        bool completed = false;
        bool onMainLoop = false;
    };

    // The promise is held in a shared_ptr so the callback's copy stays valid. If nothing completes
    // within patience, the test records a failure and returns a default result with completed
    // false.
    CheckResult checkNow() {
        auto promise = std::make_shared<std::promise<CheckResult>>();
        auto loop = mainLoop;
        UpdateChecker::checkForUpdate([promise, loop](std::optional<UpdateInfo> info, bool ok) {
            // isCurrent records whether the completion ran on the fixture's own main loop.
            promise->set_value({std::move(info), ok, loop->isCurrent()});
        });
        auto future = promise->get_future();
        if (future.wait_for(patience) != std::future_status::ready) {
            ADD_FAILURE() << "check did not complete";
            return {};
        }
        return future.get();
    }

    struct Progress {
        double fraction;
        std::string message;
        bool onMainLoop;
    };
    struct PrepareResult {
        std::optional<UpdatePreparation> outcome;
        std::vector<Progress> progress;
        bool completionOnMainLoop = false;
    };

    PrepareResult prepareNow(const std::string& url, std::uint64_t expectedSize = 0) {
        auto result = std::make_shared<PrepareResult>();
        auto promise = std::make_shared<std::promise<void>>();
        auto loop = mainLoop;
        UpdateChecker::downloadAndPrepareInPlaceUpdate(
            url,
            [result, loop](double fraction, std::string message) {
                result->progress.push_back({fraction, std::move(message), loop->isCurrent()});
            },
            [result, promise, loop](UpdatePreparation outcome) {
                // A second completion is reported here before set_value, which would throw on a
                // promise that is already satisfied.
                if (result->outcome) ADD_FAILURE() << "completion called twice";
                result->outcome = std::move(outcome);
                result->completionOnMainLoop = loop->isCurrent();
                promise->set_value();
            },
            expectedSize);
        if (promise->get_future().wait_for(patience) != std::future_status::ready) {
            ADD_FAILURE() << "preparation did not complete";
        }
        // Draining runs any progress callbacks still queued on the main loop, so they are recorded
        // before the result is copied.
        mainLoop->drain();
        return *result;
    }

    /// The "velmora_update_*" work folders left in the temporary folder.
    std::vector<std::filesystem::path> workFolders() const {
        std::vector<std::filesystem::path> found;
        // Lists only the top level of the temporary folder.
        for (const auto& entry : std::filesystem::directory_iterator(folder.path() / "tmp")) {
            if (entry.path().filename().string().starts_with("velmora_update_")) {
                found.push_back(entry.path());
            }
        }
        return found;
    }

    std::string diagLog() {
        // Flushing first makes lines that are still buffered appear in the file that is read.
        DiagLog::flush();
        return readFile(DiagLog::logPath());
    }

    std::vector<std::string> openedURLs() {
        std::lock_guard lock(openedMutex);
        return opened;
    }

    // Declaration order makes folder, server and key exist before SetUp uses them; opened is read
    // and written only under openedMutex.
    TempFolder folder{"updater"};
    LoopbackHttpServer server;
    SigningKey key = SigningKey::generate();
    std::shared_ptr<MemorySettingsStore> settings;
    std::shared_ptr<SerialQueue> mainLoop;
    std::mutex openedMutex;
    std::vector<std::string> opened;  // guarded by openedMutex
};

}  // namespace velmora::test
