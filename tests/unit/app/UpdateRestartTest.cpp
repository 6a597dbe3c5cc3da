/*
 * Tests the updater's restart path: UpdateChecker writes a shell script into the configured
 * temporary folder, and the script waits for a given process to end, swaps the staged folder into
 * the install folder and starts the launcher again. RestartScene builds both folders on disk and
 * points the updater configuration at them. It checks the outcome through the file that each fake
 * launcher writes. StandInConsole gives the script a real process id to wait on, so each test
 * decides when that process ends. SetUp must build the scene before configuring it, and TearDown
 * clears the configuration and quit handler that tests install.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/UpdateChecker.h"
#include "ops/DiagLog.h"
#include "unit/app/UpdaterFixtures.h"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

/// A fake install folder (version 1) and a staged one (version 2), each with a stand-in
/// launcher that records which version was started, and from where.
struct RestartScene {
    explicit RestartScene(fs::path root) : root(std::move(root)) {}

    // Each launcher writes its version and its own $0 into launched(), so a test can tell which
    // copy ran and through which path. The extra file exists only in the staged tree and shows
    // whether the swap happened.
    void build() const {
        makeInstall(current(), "v1");
        makeInstall(staged(), "v2");
        writeFile(staged() / "share" / "new-in-v2.txt", "new");
    }
    void makeInstall(const fs::path& app, const std::string& version) const {
        writeFile(app / ".velmora-install", "velmora-teacher " + version + "\n");
        // Mode 0755 lets the script exec the launcher directly; $0 expands to the path it was
        // started through, e.g. the install path after a successful swap.
        writeFile(app / "bin" / "velmora-teacher",
                  "#!/bin/sh\necho \"" + version + " $0\" > '" + launched().string() + "'\n", 0755);
    }
    // Only the identifier, version and the two folders are set. The temporary folder is created
    // here because scriptsGone and the directory listing in the tests need it to exist.
    void configure() const {
        UpdaterConfiguration config;
        config.identifier = "velmora-teacher";
        config.displayVersion = "1.0.0";
        config.temporaryFolder = temporary();
        // The staging folder is the parent of staged(), so the staged install sits one level
        // inside it.
        config.stagingFolder = root / "staged";
        fs::create_directories(temporary());
        UpdateChecker::setConfigurationForTesting(config);
    }
    fs::path current() const { return root / "install" / "Velmora-Teacher"; }
    fs::path staged() const { return root / "staged" / "Velmora-Teacher"; }
    fs::path launched() const { return root / "launched.txt"; }
    fs::path temporary() const { return root / "tmp"; }

    // Polls every 20 ms until the temporary folder is empty, which means the restart script has
    // deleted itself; a value of 30 gives a deadline of 30000 ms. fs::is_empty throws if the
    // folder is missing.
    bool scriptsGone(double seconds) const {
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::milliseconds(static_cast<int>(seconds * 1000));
        while (std::chrono::steady_clock::now() < deadline) {
            if (fs::is_empty(temporary())) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    void expectSwappedAndRelaunched() const {
        // An ASSERT failure here returns only from this helper; the calling test goes on past it.
        ASSERT_TRUE(waitForFile(launched(), 30)) << "the console was not started again";
        // The expected line proves that version 2 ran from the install path, not from the staged
        // one.
        EXPECT_EQ(readFile(launched()),
                  "v2 " + (current() / "bin" / "velmora-teacher").string() + "\n");
        EXPECT_EQ(readFile(current() / "share" / "new-in-v2.txt"), "new");
        EXPECT_FALSE(fs::exists(staged()));
        // Neither sibling folder with the new or old suffix may be left beside the install after
        // the swap.
        EXPECT_FALSE(fs::exists(current().string() + ".velmora-new"));
        EXPECT_FALSE(fs::exists(current().string() + ".velmora-old"));
        EXPECT_TRUE(scriptsGone(30)) << "the script did not delete itself";
    }

    fs::path root;
};

/// A process that stands for the running console until stop() ends it.
class StandInConsole {
  public:
    // Spawns "sleep 120" so the script has a live pid to wait on. If the spawn fails, pid stays
    // -1, which the first test rejects with ASSERT_GT.
    StandInConsole() {
        char sleepPath[] = "/bin/sleep";
        char seconds[] = "120";
        char* argv[] = {sleepPath, seconds, nullptr};
        if (::posix_spawn(&pid, sleepPath, nullptr, nullptr, argv, environ) != 0) pid = -1;
    }
    ~StandInConsole() { stop(); }
    // Returns at once when pid is not positive, so the destructor does nothing after an explicit
    // stop().
    void stop() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);  // reaped: `kill -0` in the script now fails
        pid = -1;
    }
    pid_t pid = -1;
};

class UpdateRestartTest : public ::testing::Test {
  protected:
    // The log goes to this test's own folder. VELMORA_LOGIN_START is removed from the environment
    // so a value set outside does not carry into the run.
    void SetUp() override {
        DiagLog::setDirectoryForTesting(folder.path() / "log");
        unsetenv("VELMORA_LOGIN_START");
        scene.build();
        scene.configure();
    }
    void TearDown() override {
        DiagLog::flush();
        UpdateChecker::setConfigurationForTesting(std::nullopt);
        UpdateChecker::setQuitHandler({});
    }
    // Declared before scene, so the folder exists when scene takes its path, and it outlives scene
    // on destruction.
    TempFolder folder{"restart"};
    RestartScene scene{folder.path()};
};

TEST_F(UpdateRestartTest, ScriptWaitsForTheConsoleThenSwapsAndRelaunches) {
    StandInConsole console;
    ASSERT_GT(console.pid, 0);
    ASSERT_EQ(UpdateChecker::launchRestartScript(console.pid, scene.current(), scene.staged(),
                                                 "bin/velmora-teacher"),
              std::nullopt);
    // The script is expected to be the only entry in the temporary folder, so the first entry is
    // taken as the script.
    const auto scripts = fs::directory_iterator(scene.temporary());
    ASSERT_NE(scripts, fs::directory_iterator());
    const fs::path script = scripts->path();
    EXPECT_TRUE(script.filename().string().starts_with("velmora_apply_"));
    EXPECT_EQ(script.extension(), ".sh");
    // Masking drops the special bits, so the permissions must be exactly 0755.
    EXPECT_EQ(fs::status(script).permissions() & fs::perms::mask, static_cast<fs::perms>(0755));

    // While the console runs nothing is touched.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(fs::exists(scene.launched()));
    EXPECT_FALSE(fs::exists(scene.current() / "share" / "new-in-v2.txt"));

    // Ending and reaping the process is what lets the waiting script go on.
    console.stop();
    scene.expectSwappedAndRelaunched();
}

TEST_F(UpdateRestartTest, StagedFolderWithoutTheLauncherLeavesTheInstallAlone) {
    // Without a launcher in the staged tree, the script must leave the install as it is, relaunch
    // version 1 and keep the staged folder.
    fs::remove(scene.staged() / "bin" / "velmora-teacher");
    StandInConsole console;
    // The id is copied because stop() resets console.pid to -1.
    const pid_t gone = console.pid;
    console.stop();  // already ended: the script goes on at once
    ASSERT_EQ(UpdateChecker::launchRestartScript(gone, scene.current(), scene.staged(),
                                                 "bin/velmora-teacher"),
              std::nullopt);
    ASSERT_TRUE(waitForFile(scene.launched(), 30));
    // Only the version prefix is compared; the launch path is not checked here.
    EXPECT_EQ(readFile(scene.launched()).substr(0, 3), "v1 ");
    EXPECT_FALSE(fs::exists(scene.current() / "share" / "new-in-v2.txt"));
    EXPECT_TRUE(fs::exists(scene.staged()));
    EXPECT_TRUE(scene.scriptsGone(30));
}

// A secret for the next start (the classroom PIN) goes through a pipe: the relaunched program
// reads it on its descriptor 3, and only there.
TEST_F(UpdateRestartTest, PrivateInputReachesTheRelaunchedProgramOnItsDescriptor) {
    // Writing to a .part file and renaming it makes launched() appear complete in one step, since
    // waitForFile returns as soon as the file is not empty.
    const fs::path part = scene.launched().string() + ".part";
    writeFile(scene.staged() / "bin" / "velmora-teacher",
              "#!/bin/sh\n{ echo \"$*\"; cat <&3; } > '" + part.string() + "'\nmv '" +
                  part.string() + "' '" + scene.launched().string() + "'\n",
              0755);
    // The second argument is the private input that must arrive on descriptor 3. It is cleared
    // right after the launch so later tests start without it; the expected output shows that the
    // script already took both values.
    UpdateChecker::setRelaunchArguments({"--headless", "--classroom-pin-fd", "3"}, "lab-pin-8841");
    StandInConsole console;
    const pid_t gone = console.pid;
    console.stop();
    ASSERT_EQ(UpdateChecker::launchRestartScript(gone, scene.current(), scene.staged(),
                                                 "bin/velmora-teacher"),
              std::nullopt);
    UpdateChecker::setRelaunchArguments({});
    ASSERT_TRUE(waitForFile(scene.launched(), 30));
    // The first line is "$*" (the arguments joined by spaces), followed by the pipe contents with
    // no trailing newline.
    EXPECT_EQ(readFile(scene.launched()), "--headless --classroom-pin-fd 3\nlab-pin-8841");
    EXPECT_TRUE(scene.scriptsGone(30));
}

TEST_F(UpdateRestartTest, RestartRefusesAFolderThatIsNoVelmoraInstall) {
    bool quitAsked = false;
    UpdateChecker::setQuitHandler([&] { quitAsked = true; });
    // The test program does not run from an install folder.
    EXPECT_EQ(UpdateChecker::runningInstallFolder(), std::nullopt);
    // With no install folder of its own, the one-argument call must return an error.
    EXPECT_TRUE(UpdateChecker::restartAndApplyUpdate(scene.staged()).has_value());
    // A shared prefix (no install marker) is never swapped out.
    fs::remove(scene.current() / ".velmora-install");
    // Passing the install folder explicitly still fails once its marker file is gone.
    const auto error = UpdateChecker::restartAndApplyUpdate(scene.staged(), scene.current());
    ASSERT_TRUE(error.has_value());
    EXPECT_FALSE(error->description().empty());
    EXPECT_FALSE(quitAsked);
    // A refused restart neither asks to quit nor leaves a script behind.
    EXPECT_TRUE(fs::is_empty(scene.temporary()));
}

TEST_F(UpdateRestartTest, ScriptWriteFailureIsReportedAndTheConsoleKeepsRunning) {
    bool quitAsked = false;
    UpdateChecker::setQuitHandler([&] { quitAsked = true; });
    fs::remove_all(scene.temporary());  // nowhere to write the script
    const auto error = UpdateChecker::restartAndApplyUpdate(scene.staged(), scene.current());
    EXPECT_TRUE(error.has_value());
    EXPECT_FALSE(quitAsked);
}

// The whole restart: a child process runs restartAndApplyUpdate with the default quit
// handler, which ends it; the script waits for that process, swaps and relaunches.
TEST(UpdateRestartDeathTest, RestartQuitsTheConsoleAndTheScriptFinishesTheUpdate) {
    // The threadsafe style runs the test binary again from the start in the child, which is why
    // the scene root is passed through the environment.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    constexpr const char* sceneVariable = "VELMORA_TEST_RESTART_SCENE";
    // The child runs this test again from the top; it must find the parent's scene.
    const char* inherited = std::getenv(sceneVariable);
    // Only the parent owns the folder and removes it when the test ends; the child reuses the
    // inherited path.
    std::optional<TempFolder> owned;
    fs::path root;
    if (inherited) {
        root = inherited;
    } else {
        owned.emplace("restart-e2e");
        root = owned->path();
    }
    RestartScene scene(root);
    if (!inherited) {
        unsetenv("VELMORA_LOGIN_START");
        scene.build();
        // Set before EXPECT_EXIT so that the re-executed child inherits it.
        setenv(sceneVariable, root.c_str(), 1);
    }
    // Runs in both processes because the child starts with fresh static state.
    scene.configure();
    DiagLog::setDirectoryForTesting(root / "log");
    // The child must end with code 0 through the default quit handler; exit code 3 marks a restart
    // that returned instead.
    EXPECT_EXIT(
        {
            UpdateChecker::restartAndApplyUpdate(scene.staged(), scene.current());
            std::_Exit(3);  // only reached when the restart failed
        },
        ::testing::ExitedWithCode(0), "");
    // Back in the parent after the child has exited: it clears the environment and the
    // configuration, then waits for the script to finish the swap.
    unsetenv(sceneVariable);
    UpdateChecker::setConfigurationForTesting(std::nullopt);
    scene.expectSwappedAndRelaunched();
    DiagLog::flush();
}

}  // namespace
}  // namespace velmora::test
