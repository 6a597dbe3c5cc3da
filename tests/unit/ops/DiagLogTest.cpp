#include <gtest/gtest.h>
#include <unistd.h>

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
        dir = fs::temp_directory_path() / ("velmora-diag-" + std::to_string(::getpid())) / "nested";
        fs::remove_all(dir.parent_path());
        DiagLog::setDirectoryForTesting(dir);
    }
    void TearDown() override {
        DiagLog::flush();
        fs::remove_all(dir.parent_path());
    }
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
    DiagLog::log("");
    DiagLog::flush();
    ASSERT_EQ(DiagLog::logPath(), dir / "Velmora-diag.log");
    const std::string text = read(DiagLog::logPath());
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
    EXPECT_EQ(DiagLog::formatTimestamp(-1), "1969-12-31T23:59:59.999+00:00");
    ::unsetenv("TZ");
    ::tzset();
}

TEST_F(DiagLogTest, RotatesAtFiveMebibytes) {
    fs::create_directories(dir);
    // Sparse file one byte below the threshold.
    { std::ofstream(DiagLog::logPath()) << ""; }
    fs::resize_file(DiagLog::logPath(), DiagLog::rotationThreshold - 1);
    { std::ofstream(DiagLog::rotatedLogPath()) << "old generation\n"; }

    DiagLog::log("appended");
    DiagLog::flush();
    const std::string appended = read(DiagLog::logPath());
    ASSERT_GT(appended.size(), DiagLog::rotationThreshold - 1);
    EXPECT_EQ(appended[DiagLog::rotationThreshold - 1], '[');
    EXPECT_TRUE(appended.ends_with("] appended\n"));

    DiagLog::log("fresh");
    DiagLog::flush();
    const std::string current = read(DiagLog::logPath());
    EXPECT_EQ(current.find("] fresh\n") + 8, current.size());
    EXPECT_EQ(current.find('\n'), current.size() - 1);
    EXPECT_GT(fs::file_size(DiagLog::rotatedLogPath()), DiagLog::rotationThreshold);

    DiagLog::log("next");
    DiagLog::flush();
    EXPECT_NE(read(DiagLog::logPath()).find("] next\n"), std::string::npos);
}

TEST_F(DiagLogTest, OversizedFileFoundAtStartIsRotatedBeforeWriting) {
    fs::create_directories(dir);
    { std::ofstream(DiagLog::logPath()) << ""; }
    fs::resize_file(DiagLog::logPath(), DiagLog::rotationThreshold);
    DiagLog::log("first");
    DiagLog::flush();
    EXPECT_EQ(fs::file_size(DiagLog::rotatedLogPath()), DiagLog::rotationThreshold);
    EXPECT_EQ(read(DiagLog::logPath()).find("[") , 0u);
}

TEST_F(DiagLogTest, LinesFromManyThreadsNeverInterleave) {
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

}  // namespace
}  // namespace velmora
