// velmora-teacher --headless with real students, and its command line.
#include <gtest/gtest.h>

#include <cstdlib>

#include "integration/net/NetTestSupport.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

/// The console's files (settings, diagnostic log) go to a folder of the test's own.
class HeadlessConsoleTest : public ::testing::Test {
  protected:
    // Each run gets a folder named after the process id, and HOME and the three XDG variables all
    // point at it, so the console's settings and diagnostic log are written there.
    void SetUp() override {
        folder = std::filesystem::temp_directory_path() /
                 ("velmora-headless-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        for (const char* variable :
             {"HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME"}) {
            // Only variables that were set before are saved, so TearDown has their old values to
            // put back.
            if (const char* value = std::getenv(variable)) saved.emplace_back(variable, value);
            ::setenv(variable, folder.c_str(), 1);
        }
    }
    void TearDown() override {
        // The saved values go back first, then the folder is removed; the error_code overload
        // keeps a failed removal from throwing during teardown.
        for (const auto& [variable, value] : saved) ::setenv(variable.c_str(), value.c_str(), 1);
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    // The student listens on port 0, so the system picks a free port. The caller learns it from
    // the first line of the student's status file, through `port`.
    std::unique_ptr<ChildProcess> student(const std::string& name, std::uint16_t& port) {
        const auto status = folder / (name + ".json");
        auto child = std::make_unique<ChildProcess>(
            std::vector<std::string>{VELMORA_STUDENT_PROGRAM, "--bind", "127.0.0.1", "--port", "0",
                                     "--name", name, "--no-advertise", "--status-file",
                                     status.string(), "--status-interval", "0"},
            "");
        // EXPECT rather than ASSERT, so a student that never writes its status still reaches the
        // parsing below.
        EXPECT_TRUE(waitUntil([&] { return std::filesystem::exists(status); }));
        std::ifstream in(status);
        std::string line;
        std::getline(in, line);
        const auto at = line.find("\"port\":");
        // The text after `"port":` (7 characters) goes to stoi, which stops at the first
        // non-digit. For example, `{"port":40123,...}` yields 40123.
        port = static_cast<std::uint16_t>(std::stoi(line.substr(at + 7)));
        return child;
    }

    std::filesystem::path folder;
    std::vector<std::pair<std::string, std::string>> saved;
};

TEST_F(HeadlessConsoleTest, ThreeStudentsComeOnlineAndSIGTERMEndsWithZero) {
    std::vector<std::unique_ptr<ChildProcess>> students;
    // The console gets one --connect host:port pair per student, in the order the students were
    // started.
    std::vector<std::string> arguments{VELMORA_TEACHER_PROGRAM, "--headless", "--no-update-check"};
    for (int i = 1; i <= 3; ++i) {
        std::uint16_t port = 0;
        students.push_back(student("headless-" + std::to_string(i), port));
        arguments.push_back("--connect");
        arguments.push_back("127.0.0.1:" + std::to_string(port));
    }
    ChildProcess console(arguments, "");
    for (int i = 1; i <= 3; ++i) {
        const std::string line = "學生上線: headless-" + std::to_string(i);
        // The console's output is streamed on failure so the missing line can be diagnosed. Each
        // student's line is awaited for up to 30 s.
        ASSERT_TRUE(waitUntil([&] { return console.printed(line); }, 30s)) << console.output();
    }
    // The value from terminate() must be exit status 0, and the console must have printed its
    // closing message by then.
    EXPECT_EQ(console.terminate(), 0) << console.output();
    EXPECT_TRUE(console.printed("正在關閉所有連線…"));
}

TEST_F(HeadlessConsoleTest, CommandLineMistakesAreRefusedWithUsage) {
    ChildProcess unknown({VELMORA_TEACHER_PROGRAM, "--bogus"}, "");
    // Usage errors end with status 2, and the unknown flag is named alongside the usage text.
    EXPECT_EQ(unknown.wait(), 2);
    EXPECT_TRUE(unknown.printed("unknown argument --bogus"));
    EXPECT_TRUE(unknown.printed("usage: velmora-teacher"));
    // A flag placed where the PIN value should be is refused with status 2, not taken as the PIN.
    ChildProcess flagAsPIN({VELMORA_TEACHER_PROGRAM, "--classroom-pin", "--enable-tls"}, "");
    EXPECT_EQ(flagAsPIN.wait(), 2);
    ChildProcess help({VELMORA_TEACHER_PROGRAM, "--help"}, "");
    EXPECT_EQ(help.wait(), 0);
    EXPECT_TRUE(help.printed("usage: velmora-teacher"));
}

// A four-digit PIN must draw the warning in both languages, and the warning must mention wss,
// while the console keeps running until it is terminated.
TEST_F(HeadlessConsoleTest, AGuessablePINIsWarnedAbout) {
    ChildProcess console(
        {VELMORA_TEACHER_PROGRAM, "--headless", "--no-update-check", "--classroom-pin=4321"}, "");
    ASSERT_TRUE(waitUntil([&] { return console.printed("可被猜出"); }, 30s)) << console.output();
    EXPECT_TRUE(console.printed("such a PIN can be guessed"));
    EXPECT_TRUE(console.printed("wss"));
    EXPECT_EQ(console.terminate(), 0);
}

}  // namespace
}  // namespace velmora::testing
