#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ops/KeepAwakeHold.h"
#include "ops/StressPorts.h"
#include "ops/StressTestModel.h"
#include "platform/EventLoop.h"

namespace velmora {

/// @brief What the stress test is given: its main loop (the 1 s tick and "now" for frame rates
/// and the stall watch), where its log goes, the keep-awake it holds while running, and the
/// wall clock and memory reading (tests fix both).
struct StressTestEnvironment {
    explicit StressTestEnvironment(EventLoop& mainLoop) : mainLoop(mainLoop) {}

    EventLoop& mainLoop;
    std::filesystem::path logFile;       // empty: StressTestManager::defaultLogFile()
    KeepAwakeHold* keepAwake = nullptr;  // none: the display is not held awake
    std::function<double()> wallClock;   // Unix seconds; empty: Clock::unixNow
    std::function<std::optional<std::uint64_t>()> residentBytes;  // empty: /proc/self/statm
};

/// @brief What changed during one main-loop turn: the events added, oldest first. Counters
/// change on every tick; observers read them from the manager.
struct StressTestChanges {
    std::vector<StressTestEvent> newEvents;
};

/// @brief Supervises a long unattended broadcast and reports how it went: counts the frames and
/// bytes sent, frame rates, memory, disconnects, reconnects and faults; restarts a broadcast
/// whose frames stalled and relaunches one that went offline; keeps the newest events in memory
/// and every event in the append-only "Velmora-StressTest.log"; writes a plain-text report.
/// One instance per console, owned by the application. Everything runs on the main loop.
class StressTestManager {
  public:
    static constexpr std::size_t maxRecentEvents = 100;
    static constexpr std::size_t reportEventCount = 30;
    static constexpr std::chrono::seconds tickInterval{1};
    /// Frames missing for longer than this during a broadcast that has sent some: restart.
    static constexpr std::chrono::seconds stallTimeout{15};
    /// Ticks a broadcast may stay down after the start before each tick relaunches it.
    static constexpr double offlineGraceSeconds = 5;
    static constexpr const char* logFileName = "Velmora-StressTest.log";
    static constexpr const char* reportFileName = "Velmora-StressTest-Report.txt";

    explicit StressTestManager(StressTestEnvironment environment);
    ~StressTestManager();
    StressTestManager(const StressTestManager&) = delete;
    StressTestManager& operator=(const StressTestManager&) = delete;

    /// "Velmora-StressTest.log" next to the diagnostic log.
    static std::filesystem::path defaultLogFile();
    /// Resident memory of this process (resident pages × page size); none when unreadable.
    static std::optional<std::uint64_t> readResidentBytes();

    /// The session to supervise; none unbinds (the session is going away). Without one the
    /// test counts but never starts, restarts or relaunches a broadcast.
    void bind(StressSession* session);

    /// Does nothing while running; otherwise resets everything and runs `target` (none: the
    /// current target).
    void startTest(std::optional<StressTestTarget> target = std::nullopt);
    void stopTest();

    void recordFrameBatch(std::int64_t frames, std::int64_t bytes);
    void recordDisconnect(const std::string& peerName);
    void recordReconnect(const std::string& peerName);
    void recordFault(const std::string& message);

    std::string generateReport() const;
    /// Writes the report to `destination` atomically (temporary file, then rename); the
    /// failure's text when it could not.
    std::optional<std::string> exportReport(const std::filesystem::path& destination) const;

    // ---- Published state (main loop) -------------------------------------------------------
    StressTestState state() const { return current; }
    StressTestTarget target() const { return chosen; }
    double elapsedSeconds() const { return elapsed; }
    std::uint64_t totalFrames() const { return frames; }
    std::uint64_t totalBytes() const { return bytes; }
    double currentFPS() const { return fps; }
    double averageFPS() const { return meanFPS; }
    int disconnectCount() const { return disconnects; }
    int reconnectCount() const { return reconnects; }
    int faultCount() const { return faults; }
    int autoRecoveryCount() const { return recoveries; }
    double currentMemoryMB() const { return memoryMB; }
    double peakMemoryMB() const { return peakMB; }
    /// Newest first, at most maxRecentEvents.
    const std::deque<StressTestEvent>& recentEvents() const { return events; }
    const std::filesystem::path& logFileURL() const { return logFile; }

    // ---- Derived values --------------------------------------------------------------------
    double targetSeconds() const { return static_cast<double>(durationSeconds(chosen)); }
    double progress() const;
    double remainingSeconds() const;
    std::string elapsedFormatted() const { return StressTestFormat::hms(elapsed); }
    std::string remainingFormatted() const { return StressTestFormat::hms(remainingSeconds()); }
    std::string throughputFormatted() const { return StressTestFormat::throughput(bytes); }

    // ---- Observation -----------------------------------------------------------------------
    using Observer = std::function<void(const StressTestChanges&)>;
    using Token = std::uint64_t;
    /// The observer hears of each turn's changes in a task posted after the turn.
    Token observe(Observer observer);
    void remove(Token token);
    /// Delivers pending changes now (a caller whose main loop has already ended).
    void deliverPendingChanges();

  private:
    void onTimerTick();
    void sampleMemory();
    void watchBroadcast(EventLoop::TimePoint now);
    void complete();
    void endRun(StressTestState finalState);
    void cancelTimer();
    void appendEvent(EventLevel level, std::string message);
    void writeLogLine(const StressTestEvent& event) const;
    void changed();
    double wallNow() const;

    EventLoop& loop;
    const std::filesystem::path logFile;
    KeepAwakeHold* const keepAwake;
    const std::function<double()> wallClock;
    const std::function<std::optional<std::uint64_t>()> residentBytes;
    StressSession* session = nullptr;
    std::shared_ptr<int> lifetime = std::make_shared<int>(0);

    StressTestState current = StressTestState::idle;
    StressTestTarget chosen = StressTestTarget::twentyFourHours;
    double elapsed = 0;
    std::uint64_t frames = 0;
    std::uint64_t bytes = 0;
    double fps = 0;
    double meanFPS = 0;
    int disconnects = 0;
    int reconnects = 0;
    int faults = 0;
    int recoveries = 0;
    double memoryMB = 0;
    double peakMB = 0;
    std::deque<StressTestEvent> events;

    std::optional<EventLoop::TimerId> testTimer;
    std::uint64_t lastSecondFrames = 0;
    EventLoop::TimePoint lastSecondCheck;
    EventLoop::TimePoint lastFrameTime;
    bool keepAliveEngaged = false;

    std::map<Token, Observer> observers;
    Token nextToken = 1;
    StressTestChanges pending;
    bool deliveryScheduled = false;
};

}  // namespace velmora
