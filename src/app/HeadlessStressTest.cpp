/*
 * Runs one stress test for the windowless console. The constructor subscribes print to the
 * manager's changes. start binds the session and posts the test's start onto the loop. finish
 * stops the test, delivers the remaining changes, writes a report and unbinds. print echoes each
 * new event, writes a report once on completion, and writes one at most every
 * reportIntervalSeconds while the test runs.
 */
#include "app/HeadlessStressTest.h"

#include <cstdio>

#include "ops/DiagLog.h"
#include "session/TeacherViewModel.h"

namespace velmora {

HeadlessStressTest::HeadlessStressTest(StressTestEnvironment environment, StressTestTarget target,
                                       std::optional<std::filesystem::path> reportFile)
    : loop(environment.mainLoop)
    , target(target)
    , reportFile(std::move(reportFile))
    , console(std::move(environment)) {
    stress.observe([this](const StressTestChanges& changes) { print(changes); });
}

HeadlessStressTest::~HeadlessStressTest() {
    console.detach();
}

void HeadlessStressTest::start(TeacherViewModel& session) {
    console.attach(session);
    // After the loop has taken the first turns, so connections given on the command line
    // are under way when the test looks at the roster.
    loop.post([this, alive = std::weak_ptr<int>(lifetime)] {
        if (alive.lock()) stress.startTest(target);
    });
}

void HeadlessStressTest::finish() {
    stress.stopTest();
    // Delivered before the report so the last events reach print and standard output first.
    stress.deliverPendingChanges();
    writeReport();
    console.detach();
}

void HeadlessStressTest::print(const StressTestChanges& changes) {
    for (const auto& event : changes.newEvents) {
        std::fprintf(stdout, "壓測 [%s] [%s] %s\n", event.timeString().c_str(),
                     std::string(rawValue(event.level)).c_str(), event.message.c_str());
    }
    if (!changes.newEvents.empty()) std::fflush(stdout);
    if (stress.state() == StressTestState::completed && !reportedCompletion) {
        reportedCompletion = true;
        writeReport();
    } else if (stress.state() == StressTestState::running &&
               stress.elapsedSeconds() >= nextMinuteReport) {
        // Example: with a 60 s interval, a change seen at 61 s writes a report and moves the next
        // one to 121 s, not 120 s.
        nextMinuteReport = stress.elapsedSeconds() + reportIntervalSeconds;
        writeReport();
    }
}

void HeadlessStressTest::writeReport() {
    if (!reportFile) return;
    if (auto failure = stress.exportReport(*reportFile)) {
        std::fprintf(stderr, "velmora-teacher: 無法寫入壓力測試報告：%s\n", failure->c_str());
        DiagLog::log("無法寫入壓力測試報告：" + *failure);
    }
}

}  // namespace velmora
