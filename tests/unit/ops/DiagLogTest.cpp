/*
 * Tests the diagnostic log by pointing it at a fresh per-process temporary folder and reading back
 * what it writes. The checks cover the exact line shape, the local-time timestamp, rotation into
 * one rotated file at a size threshold, and lines staying whole when several threads, or several
 * processes, write at once. The cross-process test starts the separate writer program with its
 * standard input on a pipe. Every writer begins only when that pipe closes.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "ops/DiagLog.h"
#include "platform/Clock.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

class DiagLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The pid keeps concurrent test runs apart. The extra "nested" level means the log itself
        // must create its folder, because the test never does.
        dir = fs::temp_directory_path() / ("velmora-diag-" + std::to_string(::getpid())) / "nested";
        fs::remove_all(dir.parent_path());
        // Set before any line is logged, so every line in a test goes to this test's folder.
        DiagLog::setDirectoryForTesting(dir);
    }
    void TearDown() override {
        DiagLog::flush();
        fs::remove_all(dir.parent_path());
    }
    // Reads the whole file as raw bytes. A file that does not exist gives an empty string, because
    // nothing is streamed from a stream that failed to open.
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    fs::path dir;
};

TEST_F(DiagLogTest, FirstLineCreatesFolderAndFileWithExactFormat) {
    DiagLog::log("listener started");
    // An empty message still makes a full line: both bracketed fields, a space, then the newline,
    // as the regex's second line expects.
    DiagLog::log("");
    DiagLog::flush();
    ASSERT_EQ(DiagLog::logPath(), dir / "Velmora-diag.log");
    const std::string text = read(DiagLog::logPath());
    // The first bracket accepts any process tag. The second must be a local time with milliseconds
    // and a signed hours:minutes offset.
    const std::regex line(
        R"(\[[^\]]+\] \[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d\] listener started\n)"
        R"(\[[^\]]+\] \[[^\]]+\] \n)");
    EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST_F(DiagLogTest, TimestampIsLocalTimeWithColonOffset) {
    ::setenv("TZ", "Asia/Taipei", 1);
    ::tzset();
    // 2024-05-03T06:07:09.125Z
    EXPECT_EQ(DiagLog::formatTimestamp(1714716429125), "2024-05-03T14:07:09.125+08:00");
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // One millisecond before the epoch shows as the last millisecond of the previous second, with
    // ".999". Negative times are therefore rounded down, not toward zero.
    EXPECT_EQ(DiagLog::formatTimestamp(-1), "1969-12-31T23:59:59.999+00:00");
    ::unsetenv("TZ");
    ::tzset();
}

TEST_F(DiagLogTest, RotatesAtFiveMebibytes) {
    // Created here because the file is prepared before anything is logged.
    fs::create_directories(dir);
    // Sparse file one byte below the threshold.
    { std::ofstream(DiagLog::logPath()) << ""; }
    // One byte short of the threshold, so this write appends instead of rotating. The check below
    // finds the new line's "[" at byte threshold - 1, and the file ends up past the threshold.
    fs::resize_file(DiagLog::logPath(), DiagLog::rotationThreshold - 1);
    { std::ofstream(DiagLog::rotatedLogPath()) << "old generation\n"; }

    DiagLog::log("appended");
    DiagLog::flush();
    const std::string appended = read(DiagLog::logPath());
    ASSERT_GT(appended.size(), DiagLog::rotationThreshold - 1);
    EXPECT_EQ(appended[DiagLog::rotationThreshold - 1], '[');
    EXPECT_TRUE(appended.ends_with("] appended\n"));

    // The file is now over the threshold, so this write rotates first. The current file then holds
    // only this line: find("] fresh\n") + 8 equals its size.
    DiagLog::log("fresh");
    DiagLog::flush();
    const std::string current = read(DiagLog::logPath());
    EXPECT_EQ(current.find("] fresh\n") + 8, current.size());
    EXPECT_EQ(current.find('\n'), current.size() - 1);
    // The rotated file is the previous oversized file, which replaced the "old generation" text.
    EXPECT_GT(fs::file_size(DiagLog::rotatedLogPath()), DiagLog::rotationThreshold);

    DiagLog::log("next");
    DiagLog::flush();
    EXPECT_NE(read(DiagLog::logPath()).find("] next\n"), std::string::npos);
}

TEST_F(DiagLogTest, OversizedFileFoundAtStartIsRotatedBeforeWriting) {
    fs::create_directories(dir);
    { std::ofstream(DiagLog::logPath()) << ""; }
    // A file of exactly the threshold size counts as full. Rotation happens when the size reaches
    // the threshold, not only when it passes it.
    fs::resize_file(DiagLog::logPath(), DiagLog::rotationThreshold);
    DiagLog::log("first");
    DiagLog::flush();
    EXPECT_EQ(fs::file_size(DiagLog::rotatedLogPath()), DiagLog::rotationThreshold);
    EXPECT_EQ(read(DiagLog::logPath()).find("["), 0u);
}

TEST_F(DiagLogTest, LinesFromManyThreadsNeverInterleave) {
    // Four threads of 500 lines give 2,000 lines. Each line must match the shape alone, with no
    // other line's text spliced in.
    constexpr int perThread = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < perThread; ++i) {
                DiagLog::log("thread " + std::to_string(t) + " line " + std::to_string(i) +
                             std::string(64, 'x'));
            }
        });
    }
    for (auto& th : threads) th.join();
    DiagLog::flush();
    std::istringstream lines(read(DiagLog::logPath()));
    const std::regex shape(R"(\[[^\]]+\] \[[^\]]+\] thread \d line \d+x{64})");
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        ASSERT_TRUE(std::regex_match(line, shape)) << line;
    }
    EXPECT_EQ(count, 4 * perThread);
}

/// Starts the writer program blocked on its standard input, which `gate` keeps open.
pid_t spawnWriter(int gate, const std::vector<std::string>& arguments) {
    // The writer program's path is both argv[0] and the executable that posix_spawn runs.
    std::vector<char*> argv{const_cast<char*>(VELMORA_DIAGLOG_WRITER)};
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, gate, 0);
    pid_t pid = -1;
    const int failed = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    return failed == 0 ? pid : -1;
}

TEST_F(DiagLogTest, ProcessesSharingTheFileLoseNoLineAcrossRotation) {
    // Three writers (two processes and this one) of lines 140 to 170 bytes long: the threshold
    // lies below the total and above half of it, so the file rotates exactly once and every
    // line must be in the file or its ".1".
    constexpr int perWriter = 4000;
    // 350 × 4,000 = 1,400,000 bytes. The 12,000 lines of 140 to 170 bytes total 1.68 to 2.04
    // million bytes.
    constexpr std::uint64_t threshold = 350 * perWriter;
    DiagLog::setRotationThresholdForTesting(threshold);
    int gate[2];
    // O_CLOEXEC keeps both pipe ends out of the children. Only the dup2 copy on descriptor 0
    // survives exec, so closing this process's write end is what gives each child end of file.
    ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
    std::vector<pid_t> children;
    for (const char* name : {"first", "second"}) {
        children.push_back(spawnWriter(
            gate[0], {dir.string(), name, std::to_string(perWriter), std::to_string(threshold)}));
        ASSERT_GT(children.back(), 0);
    }
    ::close(gate[0]);
    ::close(gate[1]);  // go
    for (int i = 0; i < perWriter; ++i) {
        DiagLog::log("third line " + std::to_string(i) + " " + std::string(80, 'x'));
    }
    DiagLog::flush();
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    DiagLog::setRotationThresholdForTesting(0);

    ASSERT_TRUE(fs::exists(DiagLog::rotatedLogPath())) << "the test must cross the threshold";
    // "[process] [time] <writer> line <n> xxx…": whole, never spliced with another line.
    const std::regex shape(R"(\[[^\]]+\] \[[^\]]+\] [a-z]+ line \d+ x{80})");
    std::map<std::string, std::set<int>> seen;
    int lines = 0;
    for (const auto& path : {DiagLog::rotatedLogPath(), DiagLog::logPath()}) {
        std::istringstream text(read(path));
        for (std::string line; std::getline(text, line); ++lines) {
            ASSERT_TRUE(std::regex_match(line, shape)) << "spliced line: " << line;
            std::istringstream words(line.substr(line.find("] ", line.find("] ") + 2) + 2));
            std::string writer, word;
            int number = -1;
            words >> writer >> word >> number;
            seen[writer].insert(number);
        }
    }
    // 12,000 lines in total, together with 4,000 distinct numbers per writer, means no line was
    // lost or written twice across the two files.
    EXPECT_EQ(lines, 3 * perWriter);
    for (const char* name : {"first", "second", "third"}) {
        EXPECT_EQ(seen[name].size(), static_cast<std::size_t>(perWriter)) << name;
    }
}

TEST_F(DiagLogTest, FolderThatCannotBeWrittenIsSaidOnce) {
    fs::create_directories(dir);
    { std::ofstream(dir / "file") << "a file where the log folder should be"; }
    // The log folder's path runs through a regular file, so it can never be created.
    DiagLog::setDirectoryForTesting(dir / "file" / "logs");
    ::testing::internal::CaptureStderr();
    DiagLog::log("one");
    DiagLog::log("two");
    DiagLog::flush();
    const std::string said = ::testing::internal::GetCapturedStderr();
    // Two lines were logged, but the message must appear once: a second search starting after the
    // first hit finds nothing.
    const auto first = said.find("診斷日誌無法寫入");
    ASSERT_NE(first, std::string::npos) << said;
    EXPECT_EQ(said.find("診斷日誌無法寫入", first + 1), std::string::npos) << said;
    EXPECT_NE(said.find((dir / "file" / "logs").string()), std::string::npos) << said;
}

}  // namespace
}  // namespace velmora
