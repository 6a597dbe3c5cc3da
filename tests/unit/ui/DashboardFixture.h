/*
 * Shared gtest fixture for dashboard UI tests. It builds a TeacherViewModel session on a
 * VirtualEventLoop with fake network, discovery, broadcaster, Wi-Fi and a fixed wall clock.
 * Settings live in memory and configuration goes to a per-process temporary directory. SetUp wires
 * the stress recorder into the session before start, then builds DashboardActions and the
 * DeltaStudioView on top. TearDown releases them in the reverse order and restores global state.
 * Helpers add greeted students, look up widgets by object name and count log lines or sent
 * commands.
 */
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <filesystem>

#include "app/ConsoleStressTest.h"
#include "app/LoginStartManager.h"
#include "app/QuitGuard.h"
#include "platform/Clock.h"
#include "platform/IdSource.h"
#include "platform/Settings.h"
#include "platform/WallClock.h"
#include "session/TeacherViewModel.h"
#include "ui/DashboardActions.h"
#include "ui/DeltaStudioView.h"
#include "ui/VelmoraAppState.h"
#include "unit/session/SessionFakes.h"

namespace velmora::testing {

using namespace std::chrono_literals;

/// One QApplication for the test binary (offscreen unless a display is given).
inline QApplication& qtApplication() {
    // The QApplication is created on the first call and reused by every later test. It is never
    // deleted, and argc/argv are static because QApplication keeps references to them.
    static int argc = 1;
    static char name[] = "ui_dashboard_test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

/// The dashboard over a session on a virtual loop with fake links; settings in memory.
class DashboardTest : public ::testing::Test {
  protected:
    void SetUp() override {
        qtApplication();
        // Global state is replaced before anything reads it. Settings point at this test's memory
        // store and the quit password is cleared.
        Settings::setShared(settings);
        QuitGuard::resetForTesting();
        // The process id keeps parallel test binaries out of each other's configuration directory.
        configHome = std::filesystem::temp_directory_path() /
                     ("velmora-ui-test-" + std::to_string(::getpid()));
        LoginStartManager::setConfigHomeForTesting(configHome);
        StressTestEnvironment stressEnvironment(loop);
        stressEnvironment.logFile = configHome / StressTestManager::logFileName;
        // Resident memory is fixed at 64 MiB (64 << 20 bytes), so stress readings do not depend on
        // the machine.
        stressEnvironment.residentBytes = [] { return std::uint64_t{64} << 20; };
        stress = std::make_unique<ConsoleStressTest>(std::move(stressEnvironment));
        SessionEnvironment environment{loop, *settings, ids, network.factory(),
                                       discovery.factory()};
        environment.broadcaster = &broadcaster;
        environment.wallClock = &wall;
        environment.stress = &stress->recorder();
        environment.wifi = wifi.factory();
        session = std::make_unique<TeacherViewModel>(std::move(environment));
        // The stress test is attached before start() so it sees the session from its first events.
        // runUntilIdle lets the start-up work finish before the UI is built on it.
        stress->attach(*session);
        session->start();
        loop.runUntilIdle();
        actions = std::make_unique<DashboardActions>(*session, *settings, stress->manager());
        view = std::make_unique<DeltaStudioView>(*actions, appState);
        view->resize(1280, 800);
        // Shown and sized so that simulated clicks reach the widgets.
        view->show();  // clicks reach visible widgets only
    }
    void TearDown() override {
        // Released in the reverse order of construction, so each object goes before the ones it
        // was built on. Global settings are then reset to an empty store for the next test.
        view.reset();
        actions.reset();
        stress->detach();
        session.reset();
        stress.reset();
        LoginStartManager::setConfigHomeForTesting(std::nullopt);
        std::error_code ignored;
        std::filesystem::remove_all(configHome, ignored);
        Settings::setShared(std::make_shared<MemorySettingsStore>());
    }

    /// n students discovered and greeted ("student-1" ...).
    std::vector<std::shared_ptr<LinkRecord>> addStudents(int n) {
        // Student i is discovered at 10.0.1.i:4477 and named student-i. The loop runs so the
        // session opens a link to it, and that link then receives the student's hello. Above 254
        // students the address would no longer be a valid octet.
        std::vector<std::shared_ptr<LinkRecord>> links;
        for (int i = 1; i <= n; ++i) {
            const auto endpoint = PeerEndpoint::hostPort("10.0.1." + std::to_string(i), 4477);
            const std::string name = "student-" + std::to_string(i);
            discovery.discover({endpoint, name, PeerNodeRole::student, std::nullopt, {}});
            loop.runUntilIdle();
            auto link = network.latest(endpoint);
            link->receive(CommandMessage::hello(PeerNodeRole::student, "node-" + name, name));
            links.push_back(link);
        }
        loop.runUntilIdle();
        return links;
    }
    template <class T>
    T* find(const char* name) const {
        // A missing widget fails the test but still returns nullptr, which the caller must not
        // dereference.
        T* widget = view->findChild<T*>(name);
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    // Matches only a whole log line, not a substring.
    bool logged(const std::string& line) const {
        const auto& log = session->log();
        return std::find(log.begin(), log.end(), line) != log.end();
    }
    // Counts a command type across every fake link, whichever student it went to.
    std::size_t sentOfType(CommandType type) const {
        std::size_t n = 0;
        for (const auto& link : network.links) n += link->sentOfType(type).size();
        return n;
    }

    VirtualEventLoop loop;
    std::shared_ptr<MemorySettingsStore> settings = std::make_shared<MemorySettingsStore>();
    SequentialIdSource ids{"peer-"};
    FakeNetwork network;
    FakeDiscovery discovery;
    FakeBroadcaster broadcaster;
    FakeWiFi wifi;
    // The wall clock only moves when a test advances it, so measured times are exact.
    FixedWallClock wall{Clock::unixFromReference(800'000'000.0)};
    std::filesystem::path configHome;
    VelmoraAppState appState;
    std::unique_ptr<ConsoleStressTest> stress;
    std::unique_ptr<TeacherViewModel> session;
    std::unique_ptr<DashboardActions> actions;
    std::unique_ptr<DeltaStudioView> view;
};

}  // namespace velmora::testing
