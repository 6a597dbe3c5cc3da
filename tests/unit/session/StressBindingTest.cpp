/*
 * Checks that a StressBinding attached to a live TeacherViewModel both drives it and hears from
 * it. A stress test starting makes the session broadcast, and the session's disconnects, frame
 * batches and faults reach the manager. The manager logs into a per-process temporary folder that
 * the fixture deletes afterwards.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "SessionFakes.h"
#include "ops/StressTestManager.h"
#include "platform/IdSource.h"
#include "platform/Settings.h"
#include "session/StressBinding.h"
#include "session/TeacherViewModel.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

class StressBindingTest : public ::testing::Test {
  protected:
    StressBindingTest() {
        SessionEnvironment environment{loop, settings, ids, network.factory(), discovery.factory()};
        // The binding is the session's stress recorder and is attached to the session afterwards,
        // so data flows both ways.
        environment.stress = &binding;
        environment.broadcaster = &broadcaster;
        session = std::make_unique<TeacherViewModel>(std::move(environment));
        session->start();
        binding.attach(*session);
        loop.runUntilIdle();
    }
    ~StressBindingTest() override {
        // Detaching and destroying the session come first, so no session callback reaches the
        // binding or manager while members are torn down. It also keeps the session from outliving
        // the broadcaster, which is declared after it and so destroyed before it.
        binding.detach();
        session.reset();
        fs::remove_all(folder);
    }
    static StressTestEnvironment stressEnvironment(EventLoop& loop, const fs::path& folder) {
        StressTestEnvironment environment(loop);
        environment.logFile = folder / StressTestManager::logFileName;
        return environment;
    }
    std::shared_ptr<LinkRecord> addStudent(int n, const std::string& name) {
        const auto endpoint = PeerEndpoint::hostPort("10.0.0." + std::to_string(n), 4477);
        discovery.discover({endpoint, name, PeerNodeRole::student, std::nullopt, {}});
        loop.runUntilIdle();
        auto link = network.latest(endpoint);
        link->receive(CommandMessage::hello(PeerNodeRole::student, "node-" + name, name));
        loop.runUntilIdle();
        return link;
    }

    // The process id keeps concurrent test processes from sharing a folder.
    const fs::path folder =
        fs::temp_directory_path() / ("velmora-stress-binding-" + std::to_string(::getpid()));
    VirtualEventLoop loop;
    MemorySettingsStore settings;
    SequentialIdSource ids{"peer-"};
    FakeNetwork network;
    FakeDiscovery discovery;
    // Declared after loop and folder, which it uses, so both are built first.
    StressTestManager manager{stressEnvironment(loop, folder)};
    StressBinding binding{manager};
    std::unique_ptr<TeacherViewModel> session;
    FakeBroadcaster broadcaster;
};

TEST_F(StressBindingTest, TheStressTestSeesAndDrivesTheSession) {
    auto first = addStudent(1, "A-01");
    addStudent(2, "A-02");
    ASSERT_TRUE(session->selectedIDs().empty());

    // Starting the test selects the students and starts the broadcaster at once, without running
    // the loop.
    manager.startTest(StressTestTarget::tenMinutes);
    EXPECT_EQ(session->selectedIDs().size(), 2u);  // nobody was selected: everyone is
    ASSERT_EQ(broadcaster.starts.size(), 1u);
    EXPECT_EQ(manager.recentEvents().front().message, "自動呼叫廣播啟動（目標學生數：2 台）");

    // What the session reports reaches the test.
    first->lose();
    loop.runUntilIdle();
    EXPECT_EQ(manager.disconnectCount(), 1);
    EXPECT_EQ(manager.recentEvents().front().message, "學生機「A-01」暫時斷開連接 (累計斷線: 1)");
    binding.recordFrameBatch(12, 4'096);
    binding.recordFault("未找到可廣播的顯示器。");
    EXPECT_EQ(manager.totalFrames(), 12u);
    EXPECT_EQ(manager.faultCount(), 1);

    // The broadcaster never reported its capture running: the offline watch relaunches.
    loop.advance(seconds(6));
    // Six virtual seconds with no capture report make the watch start the broadcaster a second
    // time.
    EXPECT_EQ(broadcaster.starts.size(), 2u);

    binding.detach();
    // After detach the watch restarts nothing, yet the manager's elapsed time keeps counting: 6
    // plus 3 gives 9.
    loop.advance(seconds(3));
    EXPECT_EQ(broadcaster.starts.size(), 2u);
    EXPECT_DOUBLE_EQ(manager.elapsedSeconds(), 9);
}

}  // namespace
}  // namespace velmora::testing
