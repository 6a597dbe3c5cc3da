/*
 * Tests StressTestManager on a VirtualEventLoop, whose virtual time drives the manager's
 * once-a-second tick. A fake session records broadcast calls, and a fake keep-awake hold counts
 * holders. Wall-clock time is a fixed start plus the loop's elapsed time, and resident memory
 * comes from a field the tests reassign. TZ is fixed to UTC+8 so formatted times are stable. The
 * log goes to a per-process temporary folder that is cleared before and after each fixture test.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ops/StressTestManager.h"
#include "platform/VirtualEventLoop.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Binary units: the throughput text keeps megabytes up to exactly one gibibyte and switches to
// gigabytes above it.
constexpr std::uint64_t mebibyte = 1'048'576;
constexpr std::uint64_t gibibyte = 1'073'741'824;
// 2026-12-14 12:13:16.250 UTC, shown as 20:13:16.250 in the zone the tests fix (UTC+8).
constexpr double startWall = 1'797'250'396.25;

// startBroadcast sets `active` from activateOnStart, so a test can make every launch fail.
// selectAllStudents copies the roster size into the selection.
struct FakeSession final : StressSession {
    bool broadcastActive() const override { return active; }
    std::size_t selectedCount() const override { return selected; }
    bool rosterEmpty() const override { return roster == 0; }
    void selectAllStudents() override {
        ++selectAllCalls;
        selected = roster;
    }
    void startBroadcast() override {
        ++starts;
        active = activateOnStart;
    }
    void restartBroadcast() override { ++restarts; }

    bool active = false;
    bool activateOnStart = true;
    std::size_t selected = 0;
    std::size_t roster = 0;
    int selectAllCalls = 0;
    int starts = 0;
    int restarts = 0;
};

// holders is engages minus releases. The tests expect 1 while a run is active and 0 after a stop
// or a completion.
struct FakeKeepAwake final : KeepAwakeHold {
    void engage() override { ++holders; }
    void release() override { --holders; }
    int holders = 0;
};

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class StressTestManagerTest : public ::testing::Test {
  protected:
    StressTestManagerTest() {
        // Set before the manager is built, so every timestamp the manager formats uses UTC+8.
        setenv("TZ", "CST-8", 1);
        tzset();
        // Clears any leftover folder so the log file starts empty for this test.
        fs::remove_all(folder);
        StressTestEnvironment environment(loop);
        environment.logFile = folder / "Logs" / StressTestManager::logFileName;
        environment.keepAwake = &keepAwake;
        // Event times advance with virtual time; after tick(3) they read three seconds later (:16
        // to :19 in the report test).
        environment.wallClock = [this] {
            return startWall + std::chrono::duration<double>(loop.elapsed()).count();
        };
        // Read on each sample, so assigning `resident` changes what the next tick sees; nullopt
        // stands for a failed reading.
        environment.residentBytes = [this] { return resident; };
        manager = std::make_unique<StressTestManager>(std::move(environment));
    }
    ~StressTestManagerTest() override {
        // The manager is destroyed first, before the folder holding its log is removed.
        manager.reset();
        fs::remove_all(folder);
    }

    // Advances virtual time by whole seconds, each of which fires the manager's timer once.
    void tick(int count = 1) { loop.advance(seconds(count)); }
    // recentEvents is newest first, so front() is the latest message and back() the oldest kept.
    std::vector<std::string> messages() const {
        std::vector<std::string> texts;
        for (const auto& event : manager->recentEvents()) texts.push_back(event.message);
        return texts;
    }

    // The process id in the name keeps parallel test processes from sharing a log.
    const fs::path folder =
        fs::temp_directory_path() / ("velmora-stress-" + std::to_string(::getpid()));
    VirtualEventLoop loop;
    FakeSession session;
    FakeKeepAwake keepAwake;
    std::optional<std::uint64_t> resident = 100 * mebibyte;
    std::unique_ptr<StressTestManager> manager;
};

TEST(StressTestFormatTest, DurationsAndThroughput) {
    // Negative durations clamp to zero, fractions are cut off (59.9 gives 59 seconds), and hours
    // keep counting past 24.
    const std::vector<std::pair<double, std::string>> durations{
        {0, "00:00:00"},      {-5, "00:00:00"},      {59.9, "00:00:59"},    {3661.7, "01:01:01"},
        {86'400, "24:00:00"}, {172'800, "48:00:00"}, {360'000, "100:00:00"}};
    for (const auto& [value, text] : durations) EXPECT_EQ(StressTestFormat::hms(value), text);

    // One and a half mebibytes print as 1.5 MB. Exactly one gibibyte still prints in MB with one
    // decimal, and one byte more switches to GB with two decimals.
    const std::vector<std::pair<std::uint64_t, std::string>> volumes{
        {0, "0.0 MB"},
        {mebibyte + mebibyte / 2, "1.5 MB"},
        {gibibyte, "1024.0 MB"},
        {gibibyte + 1, "1.00 GB"},
        {5 * gibibyte / 2, "2.50 GB"}};
    for (const auto& [value, text] : volumes) EXPECT_EQ(StressTestFormat::throughput(value), text);

    EXPECT_EQ(stressTestTargetFromShortLabel("48h"), StressTestTarget::fortyEightHours);
    // Only known short labels map to a target; an unknown one gives nullopt.
    EXPECT_EQ(stressTestTargetFromShortLabel("1h"), std::nullopt);
}

TEST_F(StressTestManagerTest, TickCountsFramesRatesAndMemory) {
    manager->startTest(StressTestTarget::fortyEightHours);
    EXPECT_EQ(manager->state(), StressTestState::running);
    EXPECT_EQ(manager->remainingFormatted(), "48:00:00");
    EXPECT_EQ(keepAwake.holders, 1);

    // The two half-second steps together reach one second, so the timer fires exactly once, at the
    // second advance.
    loop.advance(milliseconds(500));
    manager->recordFrameBatch(15, 3 * static_cast<std::int64_t>(mebibyte));
    // A batch with zero frames is dropped whole, its bytes included, while the next batch's
    // negative bytes are dropped but its frames kept: 30 frames and 3 MiB in total.
    manager->recordFrameBatch(0, 1'000);    // no frames: ignored
    manager->recordFrameBatch(15, -1'000);  // the frames count, the bytes do not
    resident = 150 * mebibyte;
    loop.advance(milliseconds(500));
    EXPECT_DOUBLE_EQ(manager->elapsedSeconds(), 1);
    EXPECT_EQ(manager->totalFrames(), 30u);
    EXPECT_EQ(manager->totalBytes(), 3 * mebibyte);
    EXPECT_DOUBLE_EQ(manager->currentFPS(), 30);
    EXPECT_DOUBLE_EQ(manager->averageFPS(), 30);
    EXPECT_DOUBLE_EQ(manager->currentMemoryMB(), 150);
    EXPECT_DOUBLE_EQ(manager->peakMemoryMB(), 150);
    EXPECT_EQ(manager->throughputFormatted(), "3.0 MB");

    manager->recordFrameBatch(10, 0);
    resident = std::nullopt;  // a failed reading is 0 MB; the peak stays
    // At 2 s the last second saw 10 frames, so current FPS is 10 and the average is 40 / 2 = 20.
    tick();
    EXPECT_DOUBLE_EQ(manager->currentFPS(), 10);
    EXPECT_DOUBLE_EQ(manager->averageFPS(), 20);
    EXPECT_DOUBLE_EQ(manager->currentMemoryMB(), 0);
    EXPECT_DOUBLE_EQ(manager->peakMemoryMB(), 150);
    EXPECT_EQ(manager->elapsedFormatted(), "00:00:02");
    EXPECT_EQ(manager->remainingFormatted(), "47:59:58");
}

TEST_F(StressTestManagerTest, StartLaunchesTheBroadcastOnlyWhenNeeded) {
    struct Case {
        bool active;
        std::size_t selected, roster;
        int selectAlls, starts;
        std::string lastEvent;
    };
    // Columns: active, selected, roster, expected select-all calls, expected starts, newest event.
    // An already-active broadcast is left alone, so its newest event is the target line from
    // startTest.
    const std::vector<Case> cases{
        {false, 0, 3, 1, 1, "自動呼叫廣播啟動（目標學生數：3 台）"},
        {false, 1, 3, 0, 1, "自動呼叫廣播啟動（目標學生數：1 台）"},
        {false, 0, 0, 0, 1, "自動呼叫廣播啟動（目標學生數：0 台）"},
        {true, 0, 3, 0, 0, "目標時長：24:00:00 | 起始記憶體：100.0 MB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lastEvent);
        // Each case resets and rebinds the session. The stopTest at the end is needed because
        // startTest is ignored while a run is active.
        session = FakeSession{};
        session.active = c.active;
        session.selected = c.selected;
        session.roster = c.roster;
        manager->bind(&session);
        manager->startTest();
        EXPECT_EQ(session.selectAllCalls, c.selectAlls);
        EXPECT_EQ(session.starts, c.starts);
        EXPECT_EQ(manager->recentEvents().front().message, c.lastEvent);
        manager->stopTest();
    }
}

TEST_F(StressTestManagerTest, StallRestartsOnlyAfterFramesWereSeen) {
    session.active = true;
    manager->bind(&session);
    manager->startTest(StressTestTarget::tenMinutes);
    // The stall check only arms after the first frame batch, so 20 frameless seconds are not a
    // fault.
    tick(20);  // active but never a frame: not a stall
    EXPECT_EQ(session.restarts, 0);

    manager->recordFrameBatch(30, 1'000);
    // Exactly 15 seconds of silence is still within the limit; the restart comes on the 16th
    // second.
    tick(15);  // exactly 15 s without frames
    EXPECT_EQ(session.restarts, 0);
    tick();  // 16 s
    EXPECT_EQ(session.restarts, 1);
    EXPECT_EQ(manager->faultCount(), 1);
    EXPECT_EQ(manager->autoRecoveryCount(), 1);
    EXPECT_EQ(messages().front(), "檢測到畫面串流停滯逾 15 秒！觸發自動恢復機制重啟廣播...");
    // After a restart the silence is measured again from zero, so a second restart needs another
    // 16 seconds.
    tick(15);
    EXPECT_EQ(session.restarts, 1);
    tick();
    EXPECT_EQ(session.restarts, 2);
    EXPECT_EQ(manager->faultCount(), 2);
    // The session stays active throughout, so restarts never become fresh launches.
    EXPECT_EQ(session.starts, 0);
}

TEST_F(StressTestManagerTest, OfflineBroadcastIsRelaunchedEveryTickAfterTheFifth) {
    session.activateOnStart = false;  // every start fails
    manager->bind(&session);
    manager->startTest(StressTestTarget::tenMinutes);
    EXPECT_EQ(session.starts, 1);
    // For the first five ticks after a failed launch the offline state is tolerated.
    tick(5);
    EXPECT_EQ(session.starts, 1);
    EXPECT_EQ(manager->faultCount(), 0);
    tick();
    EXPECT_EQ(session.starts, 2);
    EXPECT_EQ(messages().front(), "檢測到廣播線路離線，觸發自動重新拉起廣播...");
    // From the sixth tick on, each tick relaunches and counts one fault and one recovery: ticks 7
    // to 9 raise starts from 2 to 5 and faults from 1 to 4.
    tick(3);
    EXPECT_EQ(session.starts, 5);
    EXPECT_EQ(manager->faultCount(), 4);
    EXPECT_EQ(manager->autoRecoveryCount(), 4);

    // Without a session the test only counts.
    manager->stopTest();
    manager->bind(nullptr);
    manager->startTest();
    tick(10);
    // The new run reset the counters, and with no session bound nothing is launched.
    EXPECT_EQ(session.starts, 5);
    EXPECT_EQ(manager->faultCount(), 0);
}

TEST_F(StressTestManagerTest, CompletesOnTheTargetTickAndLeavesTheBroadcastRunning) {
    session.active = true;
    manager->bind(&session);
    manager->startTest(StressTestTarget::tenMinutes);
    manager->recordDisconnect("A");
    manager->recordReconnect("A");
    manager->recordFault("未找到可廣播的顯示器。");
    // 599 ticks with one batch each leave the 10-minute run one second short of completion.
    for (int second = 0; second < 599; ++second) {
        manager->recordFrameBatch(30, 1'048'576);
        tick();
    }
    EXPECT_EQ(manager->state(), StressTestState::running);
    resident = 120 * mebibyte;
    manager->recordFrameBatch(30, 1'048'576);
    // The 600th tick completes the run: progress is exactly 1.0 and the keep-awake hold is
    // released.
    tick();
    EXPECT_EQ(manager->state(), StressTestState::completed);
    EXPECT_EQ(manager->progress(), 1.0);
    EXPECT_EQ(keepAwake.holders, 0);
    EXPECT_TRUE(session.active);
    EXPECT_EQ(session.restarts, 0);
    EXPECT_EQ(session.starts, 0);
    const auto texts = messages();
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(texts[2], "🎉 狂賀！10 分鐘 (快速驗證) 壓力測試圓滿達成！");
    // 600 batches of 30 frames and 1 MiB give 18000 frames and 600.0 MB; the peak of 120 MB was
    // set just before the last tick.
    EXPECT_EQ(texts[1], "總耗時：00:10:00 | 總傳輸：18000 幀 (600.0 MB) | 平均 FPS：30.0");
    EXPECT_EQ(texts[0], "斷線次數：1 | 重連成功：1 | 故障次數：1 | 峰值記憶體：120.0 MB");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(manager->recentEvents()[i].level, EventLevel::success);

    // Completion stops the timer, so elapsed time stays at 600 while the loop keeps advancing.
    tick(5);  // the timer is gone
    EXPECT_DOUBLE_EQ(manager->elapsedSeconds(), 600);
}

TEST_F(StressTestManagerTest, StopStartAndRecordingFollowTheState) {
    // Disconnects and reconnects are only counted while a run is active.
    manager->recordDisconnect("idle");  // ignored before a test
    manager->startTest(StressTestTarget::tenMinutes);
    EXPECT_EQ(manager->disconnectCount(), 0);
    manager->recordFrameBatch(5, 10);
    tick(3);
    const auto eventsBefore = manager->recentEvents().size();
    // A second start during a run keeps the old target and adds no event.
    manager->startTest(StressTestTarget::fortyEightHours);  // running: nothing changes
    EXPECT_EQ(manager->target(), StressTestTarget::tenMinutes);
    EXPECT_EQ(manager->recentEvents().size(), eventsBefore);
    EXPECT_EQ(keepAwake.holders, 1);

    manager->stopTest();
    EXPECT_EQ(manager->state(), StressTestState::stopped);
    EXPECT_EQ(keepAwake.holders, 0);
    EXPECT_EQ(manager->recentEvents().front().level, EventLevel::warning);
    EXPECT_EQ(messages().front(), "使用者手動停止壓力測試。持續運行：00:00:03，傳輸影格：5 幀");
    manager->stopTest();
    manager->recordReconnect("late");
    // After a stop, elapsed time is frozen and late reconnects are ignored.
    tick(3);
    EXPECT_DOUBLE_EQ(manager->elapsedSeconds(), 3);
    EXPECT_EQ(manager->reconnectCount(), 0);

    manager->startTest();  // a new run resets everything and keeps the target
    EXPECT_EQ(manager->target(), StressTestTarget::tenMinutes);
    EXPECT_EQ(manager->totalFrames(), 0u);
    // A fresh run resets the counters and the event list to just the two start lines.
    EXPECT_EQ(manager->recentEvents().size(), 2u);
    EXPECT_EQ(keepAwake.holders, 1);
}

TEST_F(StressTestManagerTest, RecentEventsKeepTheNewestHundredWhileTheLogKeepsAll) {
    std::vector<StressTestEvent> delivered;
    // The observer receives every new event, including ones already evicted from the recent list.
    manager->observe([&](const StressTestChanges& changes) {
        delivered.insert(delivered.end(), changes.newEvents.begin(), changes.newEvents.end());
    });
    manager->startTest();
    // The two start events plus 98 faults fill the recent list to exactly 100.
    for (int i = 1; i <= 98; ++i) manager->recordFault("f" + std::to_string(i));
    EXPECT_EQ(manager->recentEvents().size(), 100u);
    EXPECT_EQ(messages().back(), "=== 啟動 Velmora 24 小時連續廣播 壓力測試 ===");
    // The 101st event evicts the oldest, the start banner.
    manager->recordDisconnect("line\nbreak");  // the 101st event
    EXPECT_EQ(manager->recentEvents().size(), 100u);
    EXPECT_EQ(messages().back(), "目標時長：24:00:00 | 起始記憶體：100.0 MB");
    EXPECT_EQ(messages().front(), "學生機「line\nbreak」暫時斷開連接 (累計斷線: 1)");

    // Events are batched and delivered only once the loop runs, oldest first, so all 101 arrive
    // together.
    EXPECT_TRUE(delivered.empty());  // delivered after the turn, oldest first
    loop.runUntilIdle();
    ASSERT_EQ(delivered.size(), 101u);
    EXPECT_EQ(delivered.front().message, "=== 啟動 Velmora 24 小時連續廣播 壓力測試 ===");

    std::istringstream log(readFile(manager->logFileURL()));
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    // The log keeps all 101 lines, and they share one timestamp because no virtual time passed.
    // The newline inside a name is written as a space there, while the in-memory event keeps it.
    ASSERT_EQ(lines.size(), 101u);
    EXPECT_EQ(lines[0],
              "[2026-12-14 20:13:16.250] [INFO] === 啟動 Velmora 24 小時連續廣播 壓力測試 ===");
    EXPECT_EQ(lines[2], "[2026-12-14 20:13:16.250] [FAIL] 異常事件：f1 (累計故障: 1)");
    EXPECT_EQ(lines[100],
              "[2026-12-14 20:13:16.250] [WARN] 學生機「line break」暫時斷開連接 (累計斷線: 1)");

    manager->stopTest();  // the file is appended across tests
    manager->startTest();
    const std::string all = readFile(manager->logFileURL());
    // The 101 lines plus one stop line and two new start lines make 104 newlines.
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 104);
}

// The 60-character rule that frames the report.
const std::string separator(60, '=');

// Builds the expected report text. `elapsed` is the seconds field of the generation time (16 at
// start, 19 after three ticks); `events` holds the newest-first lines, empty before any run.
std::string expectedReport(const std::string& state, const std::string& elapsed,
                           const std::string& statistics, const std::string& faults,
                           const std::string& events, const fs::path& log) {
    return separator + "\nVelmora 屏幕廣播穩定性壓力測試診斷報告\n生成時間：" +
           "2026-12-14 20:13:" + elapsed + "\n" + separator + "\n" + state + "\n\n【數據統計】\n" +
           statistics + "\n\n【網路與容錯指標】\n" + faults +
           "\n\n【近期事件日誌 (最新 30 筆)】\n" + events + "\n\n" + separator +
           "\n本報告可供學校 IT 管理人員與 Velmora 工程團隊評估 24/48 "
           "小時長時間無人值守之可靠度。\n"
           "日誌完整存檔：" +
           log.string() + "\n" + separator;
}

TEST_F(StressTestManagerTest, ReportLinesWithAndWithoutEvents) {
    // Before any run the report shows the default 24-hour target, an idle state, zeroed statistics
    // and no events.
    EXPECT_EQ(manager->generateReport(),
              expectedReport("測試目標：24 小時連續廣播 (24:00:00)\n測試狀態：待命\n"
                             "持續運行：00:00:00 (0.0%)",
                             "16",
                             "- 總傳輸幀數：0 幀\n- 總數據吞吐：0.0 MB\n"
                             "- 當前 / 平均幀率：0.0 / 0.0 FPS\n"
                             "- 當前 / 峰值記憶體：0.0 MB / 0.0 MB",
                             "- 學生機斷線次數：0 次\n- 自動重連成功數：0 次\n"
                             "- 廣播異常次數：0 次\n- 自動故障復原：0 次",
                             "", manager->logFileURL()));

    manager->startTest(StressTestTarget::tenMinutes);
    manager->recordFrameBatch(45, 3 * static_cast<std::int64_t>(mebibyte));
    tick(3);
    manager->recordDisconnect("B-12");
    // 3 of 600 seconds is 0.5%. Current FPS is 0.0 because no frames arrived in the last second,
    // and the average is 45 / 3 = 15.0.
    EXPECT_EQ(manager->generateReport(),
              expectedReport("測試目標：10 分鐘 (快速驗證) (00:10:00)\n測試狀態：壓測運行中\n"
                             "持續運行：00:00:03 (0.5%)",
                             "19",
                             "- 總傳輸幀數：45 幀\n- 總數據吞吐：3.0 MB\n"
                             "- 當前 / 平均幀率：0.0 / 15.0 FPS\n"
                             "- 當前 / 峰值記憶體：100.0 MB / 100.0 MB",
                             "- 學生機斷線次數：1 次\n- 自動重連成功數：0 次\n"
                             "- 廣播異常次數：0 次\n- 自動故障復原：0 次",
                             "[20:13:19] [WARN] 學生機「B-12」暫時斷開連接 (累計斷線: 1)\n"
                             "[20:13:16] [INFO] 目標時長：00:10:00 | 起始記憶體：100.0 MB\n"
                             "[20:13:16] [INFO] === 啟動 Velmora 10 分鐘 (快速驗證) 壓力測試 ===",
                             manager->logFileURL()));

    for (int i = 0; i < 40; ++i) manager->recordFault("x");
    const std::string full = manager->generateReport();
    // The report shows at most 30 events: 26 fixed lines plus 30 event lines make 56 lines,
    // written as 27 + 30 − 1.
    EXPECT_EQ(std::count(full.begin(), full.end(), '\n') + 1, 27 + 30 - 1);
}

TEST_F(StressTestManagerTest, ExportWritesTheReportAtomically) {
    manager->startTest();
    const fs::path destination = folder / StressTestManager::reportFileName;
    // An older, longer file must be fully replaced, with no leftover tail after the new report.
    std::ofstream(destination) << "an older report that is much longer than nothing";
    EXPECT_EQ(manager->exportReport(destination), std::nullopt);
    EXPECT_EQ(readFile(destination), manager->generateReport());

    // A missing directory makes the export fail with a message naming the path, instead of
    // throwing.
    const auto failure = manager->exportReport(folder / "missing" / "report.txt");
    ASSERT_TRUE(failure.has_value());
    EXPECT_NE(failure->find("missing"), std::string::npos);
    std::size_t files = 0;
    // Only regular files are counted; the Logs directory is skipped, so the one file must be the
    // report itself.
    for (const auto& entry : fs::directory_iterator(folder)) files += entry.is_regular_file();
    EXPECT_EQ(files, 1u);  // no temporary file left beside the report
}

}  // namespace
}  // namespace velmora
