/*
 * Runs one stress test at a time on the main loop and records how it went. startTest resets the
 * counters, holds the keep-awake, starts a broadcast through the bound session if none is running,
 * and arms a 1 s timer. Each tick samples memory, updates the frame rates, runs the stall and
 * offline watches and ends the run once the target is reached. The record calls feed frames and
 * peer events in between. Every event goes to the in-memory list, the append-only log file and the
 * pending batch, which changed() delivers to observers in one posted task per main-loop turn.
 */
#include "ops/StressTestManager.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <utility>

#include "ops/DiagLog.h"
#include "ops/KeepAwakeHold.h"
#include "platform/AtomicFile.h"
#include "platform/Clock.h"
#include "platform/IdSource.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

constexpr double bytesPerMB = 1'048'576.0;

/// Writes all of `text` to `fd`; false (with errno set) on the first failure.
bool writeAll(int fd, const std::string& text) {
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        // An interrupted write is retried without counting any bytes.
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte write would otherwise loop forever with errno untouched, so it is reported
        // as EIO.
        if (n == 0) errno = EIO;
        if (n <= 0) return false;
        written += static_cast<std::size_t>(n);
    }
    return true;
}

/// One event is one line of the log: a peer's name cannot start a forged line of its own.
std::string oneLine(std::string text) {
    // Only the log line is flattened; the event kept in memory still has its original message.
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return text;
}

}  // namespace

StressTestManager::StressTestManager(StressTestEnvironment environment)
    : loop(environment.mainLoop)
    , logFile(environment.logFile.empty() ? defaultLogFile() : std::move(environment.logFile))
    , keepAwake(environment.keepAwake)
    , wallClock(environment.wallClock ? std::move(environment.wallClock)
                                      : std::function<double()>(&Clock::unixNow))
    , residentBytes(environment.residentBytes ? std::move(environment.residentBytes)
                                              : &StressTestManager::readResidentBytes) {
    // Errors are ignored; if the directory cannot be made, open() in writeLogLine fails and each
    // log line is dropped.
    std::error_code ignored;
    fs::create_directories(logFile.parent_path(), ignored);
}

StressTestManager::~StressTestManager() {
    cancelTimer();
    // keepAliveEngaged pairs this release with the engage in startTest; after endRun it is already
    // false.
    if (keepAliveEngaged && keepAwake != nullptr) keepAwake->release();
}

fs::path StressTestManager::defaultLogFile() {
    return DiagLog::logPath().parent_path() / logFileName;
}

std::optional<std::uint64_t> StressTestManager::readResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t sizePages = 0;
    std::uint64_t residentPages = 0;
    // The first field is the total program size and the second is the resident set, both in pages.
    if (!(statm >> sizePages >> residentPages)) return std::nullopt;
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pageSize <= 0) return std::nullopt;
    return residentPages * static_cast<std::uint64_t>(pageSize);
}

void StressTestManager::bind(StressSession* boundSession) {
    session = boundSession;
}

// ---- Running -------------------------------------------------------------------------------

void StressTestManager::startTest(std::optional<StressTestTarget> newTarget) {
    // A second start while running is ignored, so the counters and the keep-awake hold are not
    // reset or taken twice.
    if (current == StressTestState::running) return;
    if (newTarget) chosen = *newTarget;
    current = StressTestState::running;
    elapsed = 0;
    frames = bytes = 0;
    fps = meanFPS = 0;
    disconnects = reconnects = faults = recoveries = 0;
    lastSecondFrames = 0;
    // lastFrameTime starts at the test's start, so the stall watch measures from here until the
    // first frame batch arrives.
    lastSecondCheck = lastFrameTime = loop.now();
    sampleMemory();
    // sampleMemory has just compared against the previous run's peak, so the peak is reset to the
    // current reading.
    peakMB = memoryMB;
    events.clear();
    if (!keepAliveEngaged && keepAwake != nullptr) {
        keepAwake->engage();
        keepAliveEngaged = true;
    }
    appendEvent(EventLevel::info,
                "=== 啟動 Velmora " + std::string(rawValue(chosen)) + " 壓力測試 ===");
    appendEvent(EventLevel::info, "目標時長：" + StressTestFormat::hms(targetSeconds()) +
                                      " | 起始記憶體：" + StressTestFormat::oneDecimal(memoryMB) +
                                      " MB");
    if (session != nullptr && !session->broadcastActive()) {
        // With nobody selected the whole roster is chosen first; an empty roster is left alone and
        // the broadcast starts with no students.
        if (session->selectedCount() == 0 && !session->rosterEmpty()) session->selectAllStudents();
        session->startBroadcast();
        appendEvent(EventLevel::info, "自動呼叫廣播啟動（目標學生數：" +
                                          std::to_string(session->selectedCount()) + " 台）");
    }
    cancelTimer();
    // The weak_ptr expires when lifetime is destroyed with the manager, so a tick that fires later
    // does nothing.
    testTimer = loop.repeatEvery(tickInterval, [this, alive = std::weak_ptr<int>(lifetime)] {
        if (alive.lock()) onTimerTick();
    });
    changed();
}

void StressTestManager::stopTest() {
    if (current != StressTestState::running) return;
    // endRun runs first, so the closing event is logged with the state already set to stopped.
    endRun(StressTestState::stopped);
    appendEvent(EventLevel::warning, "使用者手動停止壓力測試。持續運行：" +
                                         StressTestFormat::hms(elapsed) + "，傳輸影格：" +
                                         std::to_string(frames) + " 幀");
}

void StressTestManager::onTimerTick() {
    if (current != StressTestState::running) return;
    elapsed += 1;
    sampleMemory();
    const auto now = loop.now();
    // The rate is frames over the real time since the last sample, not per tick: 300 new frames
    // over 1.0 s gives 300 fps. A tick that comes early keeps the previous value.
    const auto sinceSample = std::chrono::duration<double>(now - lastSecondCheck).count();
    if (sinceSample >= 1.0) {
        fps = static_cast<double>(frames - lastSecondFrames) / sinceSample;
        lastSecondFrames = frames;
        lastSecondCheck = now;
    }
    // meanFPS is frames over the ticks counted so far: 9,000 frames after 300 ticks gives 30.
    if (elapsed > 0) meanFPS = static_cast<double>(frames) / elapsed;
    watchBroadcast(now);
    // complete() cancels the timer, so this tick is the last; the changed() after it merges into
    // the same pending delivery.
    if (elapsed >= targetSeconds()) complete();
    changed();
}

void StressTestManager::sampleMemory() {
    const auto resident = residentBytes();
    // An unreadable reading counts as 0 MB, which leaves the peak where it is.
    memoryMB = resident ? static_cast<double>(*resident) / bytesPerMB : 0;
    peakMB = std::max(peakMB, memoryMB);
}

/// The stall watch (frames stopped during a broadcast that has sent some) and the offline watch
/// (no broadcast once the grace period is over); either repairs the broadcast.
void StressTestManager::watchBroadcast(EventLoop::TimePoint now) {
    if (session == nullptr) return;
    if (session->broadcastActive()) {
        // A broadcast that has never sent a frame is not treated as stalled.
        if (now - lastFrameTime > stallTimeout && frames > 0) {
            ++faults;
            ++recoveries;
            appendEvent(EventLevel::error,
                        "檢測到畫面串流停滯逾 15 秒！觸發自動恢復機制重啟廣播...");
            // The clock is reset so the next restart can only come after another full stallTimeout
            // without frames.
            lastFrameTime = now;
            session->restartBroadcast();
        }
    } else if (elapsed > offlineGraceSeconds) {
        ++faults;
        ++recoveries;
        appendEvent(EventLevel::error, "檢測到廣播線路離線，觸發自動重新拉起廣播...");
        session->startBroadcast();
    }
}

void StressTestManager::complete() {
    endRun(StressTestState::completed);
    const std::string label(rawValue(chosen));
    appendEvent(EventLevel::success, "🎉 狂賀！" + label + " 壓力測試圓滿達成！");
    appendEvent(EventLevel::success, "總耗時：" + StressTestFormat::hms(elapsed) + " | 總傳輸：" +
                                         std::to_string(frames) + " 幀 (" + throughputFormatted() +
                                         ") | 平均 FPS：" + StressTestFormat::oneDecimal(meanFPS));
    appendEvent(EventLevel::success, "斷線次數：" + std::to_string(disconnects) + " | 重連成功：" +
                                         std::to_string(reconnects) + " | 故障次數：" +
                                         std::to_string(faults) + " | 峰值記憶體：" +
                                         StressTestFormat::oneDecimal(peakMB) + " MB");
}

/// Leaves the running state; the broadcast itself is left as it is.
void StressTestManager::endRun(StressTestState finalState) {
    cancelTimer();
    current = finalState;
    // The flag makes each engage get exactly one release, whether the run ends by stopTest,
    // complete or the destructor.
    if (keepAliveEngaged) {
        if (keepAwake != nullptr) keepAwake->release();
        keepAliveEngaged = false;
    }
    changed();
}

void StressTestManager::cancelTimer() {
    if (testTimer) loop.cancel(*testTimer);
    // Resetting the id even when none was set makes repeated calls harmless.
    testTimer.reset();
}

// ---- Recording -----------------------------------------------------------------------------

void StressTestManager::recordFrameBatch(std::int64_t batchFrames, std::int64_t batchBytes) {
    // An empty or negative batch is ignored entirely, so it does not refresh lastFrameTime or hold
    // off the stall watch.
    if (current != StressTestState::running || batchFrames <= 0) return;
    frames += static_cast<std::uint64_t>(batchFrames);
    // A negative byte count is added as 0 while its frames still count.
    bytes += static_cast<std::uint64_t>(std::max<std::int64_t>(batchBytes, 0));
    lastFrameTime = loop.now();
    changed();
}

void StressTestManager::recordDisconnect(const std::string& peerName) {
    if (current != StressTestState::running) return;
    ++disconnects;
    appendEvent(EventLevel::warning, "學生機「" + peerName + "」暫時斷開連接 (累計斷線: " +
                                         std::to_string(disconnects) + ")");
}

void StressTestManager::recordReconnect(const std::string& peerName) {
    if (current != StressTestState::running) return;
    ++reconnects;
    appendEvent(EventLevel::success, "學生機「" + peerName + "」重新連線成功 (累計重連: " +
                                         std::to_string(reconnects) + ")");
}

void StressTestManager::recordFault(const std::string& message) {
    if (current != StressTestState::running) return;
    ++faults;
    appendEvent(EventLevel::error,
                "異常事件：" + message + " (累計故障: " + std::to_string(faults) + ")");
}

// ---- Events and the log file ---------------------------------------------------------------

void StressTestManager::appendEvent(EventLevel level, std::string message) {
    // The event is logged even outside a run; stopTest and complete rely on this for their closing
    // lines.
    StressTestEvent event{makeUUID(), wallNow(), level, std::move(message)};
    writeLogLine(event);
    // events keeps the newest first and is capped at maxRecentEvents, while pending.newEvents
    // keeps every event of the turn oldest first.
    events.push_front(event);
    if (events.size() > maxRecentEvents) events.pop_back();
    pending.newEvents.push_back(std::move(event));
    changed();
}

/// Appends one line; the file outlives every test and is never rotated. Failures are ignored:
/// the in-memory list is what the dashboard and the report show.
void StressTestManager::writeLogLine(const StressTestEvent& event) const {
    const std::string line = "[" + StressTestFormat::localDateTime(event.timestamp, true) + "] [" +
                             std::string(rawValue(event.level)) + "] " + oneLine(event.message) +
                             "\n";
    // The file is opened and closed for each line, and O_APPEND puts every line at the current
    // end.
    const int fd = ::open(logFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    writeAll(fd, line);
    ::close(fd);
}

std::optional<std::string> StressTestManager::exportReport(const fs::path& destination) const {
    const std::string report = generateReport();
    // Replaced whole, so a reader never sees half a report.
    if (auto failure = writeFileAtomically(destination, report, 0644)) {
        // The failure is returned as the destination path followed by the errno text.
        return destination.string() + ": " + std::strerror(failure->error);
    }
    return std::nullopt;
}

double StressTestManager::wallNow() const {
    return wallClock();
}

// ---- Derived values ------------------------------------------------------------------------

double StressTestManager::progress() const {
    // For example, 300 s into a 600 s target gives 0.5; the clamp keeps the value within 0 to 1.
    return std::clamp(elapsed / targetSeconds(), 0.0, 1.0);
}

double StressTestManager::remainingSeconds() const {
    // The result never goes below 0, even if elapsed passes the target.
    return std::max(targetSeconds() - elapsed, 0.0);
}

// ---- Observation ---------------------------------------------------------------------------

StressTestManager::Token StressTestManager::observe(Observer observer) {
    // Tokens start at 1 and only grow, so a removed token is never handed out again.
    const Token token = nextToken++;
    observers.emplace(token, std::move(observer));
    return token;
}

void StressTestManager::remove(Token token) {
    observers.erase(token);
}

void StressTestManager::changed() {
    // Every change during a turn is merged into one posted delivery.
    if (deliveryScheduled) return;
    deliveryScheduled = true;
    loop.post([this, alive = std::weak_ptr<int>(lifetime)] {
        if (alive.lock()) deliverPendingChanges();
    });
}

void StressTestManager::deliverPendingChanges() {
    // A manual call clears the flag, so the task posted earlier finds it false and does not
    // deliver the same batch twice.
    if (!deliveryScheduled) return;
    deliveryScheduled = false;
    // Pending is emptied before the observers run; an event they cause starts a new batch and
    // posts a new delivery.
    const StressTestChanges delivered = std::exchange(pending, {});
    // A copy: an observer may remove itself or another.
    const auto targets = observers;
    for (const auto& [token, observer] : targets) observer(delivered);
}

}  // namespace velmora
