/*
 * Drives a HeadlessStressTest on a virtual event loop and checks when its report file gets
 * written. Each test builds the stress test with a ten-minute target, points a TeacherViewModel's
 * stress recorder at it and starts it. Virtual time then moves forward through loop.advance, so
 * minute ticks and completion happen without real waiting. The fixture owns a temporary folder
 * named by the process id, which holds the log and the report and is wiped before and after each
 * test.
 */
#include "app/HeadlessStressTest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/IdSource.h"
#include "platform/Settings.h"
#include "session/TeacherViewModel.h"
#include "unit/session/SessionFakes.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Reads the whole file as bytes; a missing file gives an empty string, so the find() checks fail
// instead of throwing.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class HeadlessStressTestTest : public ::testing::Test {
  protected:
    // Clears anything left by an earlier run under the same process id before recreating the
    // folder.
    HeadlessStressTestTest() {
        fs::remove_all(folder);
        fs::create_directories(folder);
    }
    // Teardown order matters: the session goes first, then the test, and only then the folder both
    // of them wrote into.
    ~HeadlessStressTestTest() override {
        session.reset();  // before the stress test it reports to
        test.reset();
        fs::remove_all(folder);
    }

    // The session environment's stress field points into `test`, so the test must exist before the
    // session and outlive it. start() is called last, once the session is fully built.
    void makeTest() {
        StressTestEnvironment environment(loop);
        environment.logFile = folder / StressTestManager::logFileName;
        test = std::make_unique<HeadlessStressTest>(std::move(environment),
                                                    StressTestTarget::tenMinutes, report);
        SessionEnvironment sessionEnvironment{loop, settings, ids, network.factory()};
        sessionEnvironment.stress = &test->recorder();
        session = std::make_unique<TeacherViewModel>(std::move(sessionEnvironment));
        test->start(*session);
    }

    // The process id in the name keeps test processes running in parallel from sharing a folder.
    const fs::path folder =
        fs::temp_directory_path() / ("velmora-headless-stress-" + std::to_string(::getpid()));
    const fs::path report = folder / StressTestManager::reportFileName;
    VirtualEventLoop loop;
    MemorySettingsStore settings;
    SequentialIdSource ids{"peer-"};
    FakeNetwork network;
    std::unique_ptr<HeadlessStressTest> test;
    std::unique_ptr<TeacherViewModel> session;
};

// 60 s of the 600 s target is 10.0%. After a further 540 s the total is 600 s, which reaches the
// target and moves the state to completed.
TEST_F(HeadlessStressTestTest, TheReportIsWrittenEachMinuteAtCompletionAndAtTheEnd) {
    makeTest();
    loop.runUntilIdle();
    EXPECT_EQ(test->manager().state(), StressTestState::running);
    // Nothing is written before the first minute has passed.
    EXPECT_FALSE(fs::exists(report));
    loop.advance(seconds(60));
    EXPECT_NE(readFile(report).find("持續運行：00:01:00 (10.0%)"), std::string::npos);
    loop.advance(seconds(540));
    EXPECT_EQ(test->manager().state(), StressTestState::completed);
    EXPECT_NE(readFile(report).find("測試狀態：壓測圓滿完成"), std::string::npos);

    // Deleting the report lets the next checks tell whether a new one was written.
    fs::remove(report);
    loop.advance(seconds(60));  // no longer running: the minute's report is not written
    EXPECT_FALSE(fs::exists(report));
    test->finish();  // a completed test stays completed; the report is written again
    EXPECT_NE(readFile(report).find("測試狀態：壓測圓滿完成"), std::string::npos);
}

// Finishing at 30 s, before the target, gives stopped rather than completed. The report shows 5.0%
// (30 of 600 s) and the one disconnect sent through the recorder.
TEST_F(HeadlessStressTestTest, EndingTheConsoleStopsARunningTest) {
    makeTest();
    loop.advance(seconds(30));
    test->recorder().recordDisconnect("A-01");
    test->finish();
    EXPECT_EQ(test->manager().state(), StressTestState::stopped);
    const std::string text = readFile(report);
    EXPECT_NE(text.find("測試狀態：手動終止"), std::string::npos);
    EXPECT_NE(text.find("持續運行：00:00:30 (5.0%)"), std::string::npos);
    EXPECT_NE(text.find("- 學生機斷線次數：1 次"), std::string::npos);
}

}  // namespace
}  // namespace velmora::testing
