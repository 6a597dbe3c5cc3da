/*
 * Checks LoginStartManager, which installs a per-user service unit plus a link to it in the
 * graphical session target's wants folder. SetUp points the config home at a temporary folder, and
 * TearDown restores the default. The tests cover enabling twice with the same result, isEnabled
 * needing both the unit and its link, a second disable reporting a file-system error, the quoting
 * of the program path, and the generated unit passing the service manager's own verifier when that
 * tool is installed.
 */
#include "app/LoginStartManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "unit/app/UpdaterFixtures.h"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

class LoginStartManagerTest : public ::testing::Test {
  protected:
    // Redirecting the config home keeps the real user's configuration untouched. TearDown passes
    // nullopt to undo it, so later tests see the default again.
    void SetUp() override { LoginStartManager::setConfigHomeForTesting(folder.path() / "config"); }
    void TearDown() override { LoginStartManager::setConfigHomeForTesting(std::nullopt); }

    fs::path unitFolder() const { return folder.path() / "config" / "systemd" / "user"; }
    // /proc/self/exe resolves to the running test binary, which is the program this test checks
    // for in ExecStart.
    static fs::path executable() { return fs::read_symlink("/proc/self/exe"); }

    TempFolder folder{"login"};
};

TEST_F(LoginStartManagerTest, EnableWritesOneUnitWithTheAgentSettingsAndItsLink) {
    EXPECT_FALSE(LoginStartManager::isEnabled());
    // nullopt means success. The second call must leave byte-identical text and no extra files.
    ASSERT_EQ(LoginStartManager::enable(), std::nullopt);
    const std::string first = readFile(LoginStartManager::unitURL());
    ASSERT_EQ(LoginStartManager::enable(), std::nullopt);  // twice: same single unit

    EXPECT_EQ(LoginStartManager::unitURL(), unitFolder() / "velmora-teacher.service");
    EXPECT_EQ(LoginStartManager::wantsLinkURL(),
              unitFolder() / "graphical-session.target.wants" / "velmora-teacher.service");
    EXPECT_TRUE(LoginStartManager::isEnabled());
    const std::string unit = readFile(LoginStartManager::unitURL());
    EXPECT_EQ(unit, first);
    EXPECT_EQ(fs::read_symlink(LoginStartManager::wantsLinkURL()), LoginStartManager::unitURL());

    // Label, program, run at load, keep alive, throttle, interactive.
    for (const std::string& line : std::vector<std::string>{
             "Description=Velmora 教師端 (velmora-teacher)\n",
             "ExecStart=\"" + executable().string() + "\"\n",
             "WantedBy=graphical-session.target\n",
             "Restart=always\n",
             "RestartSec=5\n",
             "Slice=app.slice\n",
         }) {
        // Streams the missing line into the failure message.
        EXPECT_NE(unit.find(line), std::string::npos) << line;
    }
    // Listing the unit folder proves that enable created exactly the unit and the wants folder,
    // and nothing else.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(unitFolder())) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"graphical-session.target.wants",
                                               "velmora-teacher.service"}));
}

// A second disable finds nothing to remove, so it returns a fileSystem error with a non-empty
// description, and the state stays disabled.
TEST_F(LoginStartManagerTest, DisableRemovesTheFilesAndAgainReportsAnError) {
    ASSERT_EQ(LoginStartManager::enable(), std::nullopt);
    EXPECT_EQ(LoginStartManager::disable(), std::nullopt);
    EXPECT_FALSE(LoginStartManager::isEnabled());
    EXPECT_FALSE(fs::exists(LoginStartManager::unitURL()));
    EXPECT_FALSE(fs::is_symlink(LoginStartManager::wantsLinkURL()));

    const auto error = LoginStartManager::disable();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind, LoginStartError::Kind::fileSystem);
    EXPECT_FALSE(error->description().empty());
    EXPECT_FALSE(LoginStartManager::isEnabled());
}

TEST_F(LoginStartManagerTest, IsEnabledFollowsTheFiles) {
    ASSERT_EQ(LoginStartManager::enable(), std::nullopt);
    // Removing only the link is enough to make isEnabled false; enabling again brings the link
    // back.
    fs::remove(LoginStartManager::wantsLinkURL());
    EXPECT_FALSE(LoginStartManager::isEnabled());  // unit without its link is not started
    ASSERT_EQ(LoginStartManager::enable(), std::nullopt);
    EXPECT_TRUE(LoginStartManager::isEnabled());
    fs::remove(LoginStartManager::unitURL());
    EXPECT_FALSE(LoginStartManager::isEnabled());
}

TEST_F(LoginStartManagerTest, ProgramPathIsQuotedForTheServiceManager) {
    // Expected escaping: `%` becomes `%%`, `$` becomes `$$`, and a quote or backslash gets a
    // backslash before it, all inside double quotes so the spaces survive. For example, `100% "v"`
    // becomes `100%% \"v\"`, and `$HOME\x` becomes `$$HOME\\x`.
    const std::string unit = LoginStartManager::unitText("/opt/My Apps/100% \"v\"/$HOME\\x");
    EXPECT_NE(unit.find("ExecStart=\"/opt/My Apps/100%% \\\"v\\\"/$$HOME\\\\x\"\n"),
              std::string::npos)
        << unit;
}

TEST_F(LoginStartManagerTest, UnitPassesTheServiceManagersOwnCheck) {
    // The shell returns nonzero when systemd-analyze is not found, so the test is skipped rather
    // than failed.
    if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "systemd-analyze is not installed";
    }
    // Point ExecStart at a program that exists everywhere, and check only the unit's text.
    // The verifier needs a runtime folder of its own when no user session exists.
    const fs::path unit = folder.path() / "velmora-teacher.service";
    // Uses /bin/true so the verifier can find the executable on any machine.
    writeFile(unit, LoginStartManager::unitText("/bin/true"));
    fs::create_directories(folder.path() / "runtime");
    const fs::path report = folder.path() / "verify.txt";
    // Output goes to a file so it can be read back and shown when a check fails.
    const std::string command = "XDG_RUNTIME_DIR='" + (folder.path() / "runtime").string() +
                                "' systemd-analyze --user verify '" + unit.string() + "' > '" +
                                report.string() + "' 2>&1";
    const int status = std::system(command.c_str());
    const std::string output = readFile(report);
    // A manager that cannot start means the environment cannot host the verifier, which is not a
    // fault in the unit.
    if (output.find("Failed to initialize manager") != std::string::npos) {
        GTEST_SKIP() << "systemd-analyze cannot run here: " << output;
    }
    EXPECT_EQ(status, 0) << output;
    // The verifier may exit with 0 and still print warnings, so any of these words counts as a
    // failure.
    for (const char* complaint : {"Unknown key", "Invalid", "Failed to parse", "Ignoring"}) {
        EXPECT_EQ(output.find(complaint), std::string::npos) << output;
    }
}

// The description of noExecutable is fixed text.
TEST(LoginStartErrorTest, NoExecutableText) {
    EXPECT_EQ(LoginStartError::noExecutable().description(), "無法定位 App 可執行檔");
}

}  // namespace
}  // namespace velmora::test
