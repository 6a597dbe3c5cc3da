#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "app/ConsoleStressTest.h"

namespace velmora {

class TeacherViewModel;

/// @brief The stress test of the headless console: runs one test from the start, prints each
/// event to standard output as it happens, and writes the report (atomically) when the test
/// completes, when the console ends, and every minute while the test runs, so a console that
/// dies in a long run leaves a report at most a minute old. Main loop only.
class HeadlessStressTest {
  public:
    static constexpr double reportIntervalSeconds = 60;

    HeadlessStressTest(StressTestEnvironment environment, StressTestTarget target,
                       std::optional<std::filesystem::path> reportFile);
    ~HeadlessStressTest();
    HeadlessStressTest(const HeadlessStressTest&) = delete;
    HeadlessStressTest& operator=(const HeadlessStressTest&) = delete;

    /// The session's stress recorder (give it to the session's environment).
    StressRecorder& recorder() { return console.recorder(); }
    /// Binds the test to the session and starts it once the main loop runs.
    void start(TeacherViewModel& session);
    /// The console is ending: stops a running test, prints what is left, writes the report and
    /// lets go of the session.
    void finish();

    const StressTestManager& manager() const { return console.manager(); }

  private:
    void print(const StressTestChanges& changes);
    void writeReport();

    EventLoop& loop;
    const StressTestTarget target;
    const std::optional<std::filesystem::path> reportFile;
    ConsoleStressTest console;
    StressTestManager& stress = console.manager();
    bool reportedCompletion = false;
    double nextMinuteReport = reportIntervalSeconds;  // elapsed seconds of the test
    std::shared_ptr<int> lifetime = std::make_shared<int>(0);
};

}  // namespace velmora
