#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capture/BgraImage.h"
#include "capture/BroadcastQuality.h"
#include "media/DisplayDescriptor.h"
#include "net/DiscoverySource.h"
#include "net/PeerLink.h"
#include "ops/WiFiNameSource.h"
#include "platform/EventLoop.h"
#include "platform/WallClock.h"
#include "protocol/RelayPayloads.h"
#include "session/ChangeNotifier.h"
#include "session/ProbeSendLoop.h"
#include "session/SessionPorts.h"
#include "session/SessionRules.h"
#include "session/StudentPeer.h"

namespace velmora {

class BroadcastRouter;
class IdSource;
class SettingsStore;

/// @brief Everything the session is given: its main loop, settings and id source, how it makes
/// connections and discovery, and the narrow ports to the broadcaster, the stress test and the
/// updater (each may be absent). Tests pass fakes and a virtual loop.
struct SessionEnvironment {
    SessionEnvironment(EventLoop& mainLoop, SettingsStore& settings, IdSource& ids,
                       PeerLinkFactory links, DiscoverySourceFactory discovery = {})
        : mainLoop(mainLoop)
        , settings(settings)
        , ids(ids)
        , links(std::move(links))
        , discovery(std::move(discovery)) {}

    EventLoop& mainLoop;
    SettingsStore& settings;
    IdSource& ids;
    PeerLinkFactory links;
    DiscoverySourceFactory discovery;  // empty: no discovery (direct connections only)
    BroadcastControl* broadcaster = nullptr;
    KeepAwakeHold* keepAwake = nullptr;  // empty: the display is not held awake
    StressRecorder* stress = nullptr;
    UpdateService* updates = nullptr;
    DisplayControl* displays = nullptr;
    MulticastSenderFactory multicastSenders;  // empty: no multicast (probe and udp broadcast)
    PacingClock* probeClock = nullptr;        // null: the steady clock, really sleeping
    WiFiNameSourceFactory wifi;               // empty: the Wi-Fi name stays "Wi-Fi"
    bool autoBroadcast = false;
    bool autoChime = false;
    /// The wall clock of ping payloads, round trips and probe datagrams; null: the system's.
    const WallClock* wallClock = nullptr;
};

/// @brief The classroom session: the roster of student machines and their control connections
/// (discovery, greeting, pings, loss and reconnection), the classroom commands, the relay
/// election and the update actions. Everything runs on the main loop; every published property
/// changes only there and is announced through changes().
class TeacherViewModel {
  public:
    static constexpr std::string_view teacherName = "TeacherApp";
    static constexpr std::string_view deviceIDKey = "teacher.deviceID";
    static constexpr std::chrono::milliseconds pingInterval{3000};
    static constexpr std::chrono::milliseconds latencyFlushDelay{80};
    static constexpr std::chrono::milliseconds autoChimeDelay{350};

    explicit TeacherViewModel(SessionEnvironment environment);
    ~TeacherViewModel();
    TeacherViewModel(const TeacherViewModel&) = delete;
    TeacherViewModel& operator=(const TeacherViewModel&) = delete;

    /// Starts discovery, the background update check, the ping loop, the display list, the
    /// permission check, the Wi-Fi name's monitoring and the standby preview.
    void start();
    /// Closes every connection and stops every timer (the console is quitting).
    void closeAll();

    // ---- Published state (main loop) -------------------------------------------------------
    const std::vector<StudentPeer>& peers() const { return roster; }
    const std::deque<std::string>& log() const { return activityLog; }
    /// Lines appended since start, dropped ones included (printers follow the log with it).
    std::uint64_t logLinesAppended() const { return logTotal; }
    const std::map<std::string, int>& latencies() const { return measured; }
    const std::deque<double>& latencyHistory() const { return history; }
    bool isLocked() const { return locked; }
    bool broadcastActive() const { return broadcasting; }
    const std::optional<std::string>& primaryRelayID() const { return ranks.primary; }
    const std::optional<std::string>& secondaryRelayID() const { return ranks.secondary; }
    const std::vector<std::string>& extraRelayIDs() const { return ranks.extras; }
    const std::string& relayTopologySummary() const { return topologySummary; }
    const std::map<std::string, RelayTelemetryPayload>& relayTelemetries() const {
        return telemetries;
    }
    const std::map<std::string, std::string>& probeResults() const { return probeReports; }
    const std::optional<AvailableUpdate>& updateAvailable() const { return update.available; }
    bool isCheckingUpdate() const { return update.checking; }
    const std::optional<std::string>& updateCheckStatusText() const { return update.status; }
    bool isDownloadingUpdate() const { return update.downloading; }
    double updateDownloadProgress() const { return update.progress; }
    const std::optional<std::filesystem::path>& stagedUpdateAppURL() const { return update.staged; }
    /// The Wi-Fi network's name, never empty ("Wi-Fi" until one is known, and without one).
    const std::string& currentWiFiName() const { return wifiName; }
    ChangeNotifier& changes() { return notifier; }

    // ---- Derived values ---------------------------------------------------------------------
    const std::string& teacherDeviceID() const { return deviceID; }
    std::vector<std::string> selectedIDs() const;
    std::vector<std::string> selectedOnlineIDs() const;
    int averageLatency() const { return SessionRules::averageLatency(measured); }
    std::vector<std::string> activeRelayIDs() const;
    bool isRelayTopologyActive() const { return !activeRelayIDs().empty(); }
    std::vector<std::string> effectiveBroadcastTargetIDs() const;
    bool isConnected(const std::string& id) const;

    // ---- Roster ----------------------------------------------------------------------------
    /// Connects to a student by host and port (rooms where discovery does not pass).
    void connectDirect(const std::string& host, std::uint16_t port, const std::string& name,
                       PeerNodeRole role = PeerNodeRole::student,
                       std::optional<bool> selected = std::nullopt);
    /// The teacher's selection (the dashboard's check box).
    void setSelected(const std::string& id, bool selected);
    void selectAll(bool selected);
    void appendLog(std::string text);
    /// The dashboard's "clear": empties the activity log (the count of lines appended stays).
    void clearLog();

    // ---- Commands --------------------------------------------------------------------------
    void send(const CommandMessage& message,
              const std::optional<std::vector<std::string>>& to = std::nullopt);
    void sendLock();
    void sendUnlock();
    void toggleLock();
    void sendShutdown();
    void sendRestart();
    void sendLaunchApp(const std::string& bundleID);
    void sendDeleteAllFiles();
    void sendBrightness(double level);
    void sendSetAdminPassword(const std::string& password);
    void sendTestAudioChime();

    // ---- Relays ----------------------------------------------------------------------------
    void electAndAssignRelays();
    void evaluateRelayTelemetryCongestion(const std::string& id,
                                          const RelayTelemetryPayload& telemetry);
    void evaluateRelayPongLatency(const std::string& id, int rttMs);
    void handleRelayUplinkCongestion(const std::string& id);
    void setRelayTier(StreamTier tier, const std::string& id,
                      const std::string& reason = "adaptive");
    void refreshRelayTopologySummary();

    // ---- Broadcast (Broadcast.cpp) ---------------------------------------------------------
    const std::optional<std::string>& broadcastError() const { return broadcastState.error; }
    int broadcastDuration() const { return broadcastState.duration; }
    BroadcastQuality broadcastQuality() const { return broadcastState.quality; }
    bool broadcastWithAudio() const { return broadcastState.withAudio; }
    float audioInputLevel() const { return broadcastState.audioLevel; }
    /// The quality and sound switches; each assignment does what its observer does.
    void setBroadcastQuality(BroadcastQuality quality);
    void setBroadcastWithAudio(bool withAudio);
    void startBroadcast();
    void toggleBroadcast();
    void restartBroadcast();
    /// Multicast exactly when no relay is active and the stored transport is udp.
    bool effectiveUseMulticast() const;
    std::string streamResolutionText() const;
    std::string streamFPSText() const;
    std::string streamBitrateText() const;

    // ---- Displays, permission and standby preview (Displays.cpp) ----------------------------
    static constexpr int standbyPreviewWidth = 720;
    static constexpr std::chrono::milliseconds standbyPreviewInterval{2000};
    static constexpr std::chrono::milliseconds permissionRecheckDelay{1200};
    const std::vector<DisplayDescriptor>& availableDisplays() const { return screens.displays; }
    int selectedDisplayIndex() const { return screens.selectedIndex; }
    const std::shared_ptr<const BgraImage>& previewImage() const { return screens.preview; }
    bool hasScreenRecordingPermission() const { return screens.permitted; }
    void refreshDisplays();
    void selectDisplay(int index);
    void checkScreenRecordingPermission();
    void requestScreenRecordingPermission();
    void captureStandbyPreview();
    void startStandbyPreviewLoop();
    void stopStandbyPreviewLoop();

    // ---- Multicast throughput probe (Probe.cpp) ---------------------------------------------
    static constexpr std::string_view probeThreadName = "Velmora.MulticastProbe";
    bool probeRunning() const { return probe.running; }
    /// Datagrams the last finished probe run sent.
    std::uint32_t probeSeq() const { return probe.seq; }
    void startMulticastProbe(double rate, double maxRate, double step, double stageSeconds);
    void stopMulticastProbe();

    // ---- Wi-Fi name (WiFiName.cpp) ---------------------------------------------------------
    static constexpr std::chrono::milliseconds wifiRefreshInterval{3000};
    /// Makes the Wi-Fi source, asks it for the name and again every wifiRefreshInterval; a
    /// change of network the source hears of is shown without waiting for the next tick.
    void startWiFiMonitoring();
    /// Asks the source for the name again (the answer arrives on the main loop).
    void refreshWiFiName();

    // ---- Updates ---------------------------------------------------------------------------
    void checkForUpdatesManually();
    void startInPlaceUpdate();
    void restartAndApplyUpdate();

  private:
    struct Reconnection {
        PeerEndpoint endpoint;
        int attempts = 0;
        std::optional<EventLoop::TimerId> timer;
    };
    struct DisplayState {
        std::vector<DisplayDescriptor> displays;
        int selectedIndex = 0;
        std::shared_ptr<const BgraImage> preview;
        bool permitted = true;
        std::optional<EventLoop::TimerId> standbyTimer;
    };
    struct ProbeState {
        bool running = false;
        std::uint32_t seq = 0;
        std::uint64_t runs = 0;
        std::uint64_t activeRun = 0;  // 0: none; a finished loop's end step checks it
        std::unique_ptr<MulticastSender> sender;
        std::jthread thread;  // after the sender: joined before the sender goes
    };
    struct UpdateState {
        std::optional<AvailableUpdate> available;
        bool checking = false;
        std::optional<std::string> status;
        bool downloading = false;
        double progress = 0;
        std::optional<std::filesystem::path> staged;
    };

    // Roster and lifecycle (RosterLifecycle.cpp)
    void startDiscovery();
    void onDiscovered(const PeerBrowser::DiscoveredPeer& peer);
    void dropPeer(const PeerEndpoint& endpoint);
    void connect(const PeerEndpoint& endpoint, const std::string& name, PeerNodeRole role,
                 std::optional<std::string> explicitHost = std::nullopt,
                 std::optional<std::uint16_t> explicitPort = std::nullopt,
                 std::optional<bool> explicitSelected = std::nullopt);
    void reconnectExisting(StudentPeer& peer, const PeerEndpoint& endpoint, PeerNodeRole role,
                           std::optional<std::string> explicitHost,
                           std::optional<std::uint16_t> explicitPort);
    void openConnection(const std::string& id, const PeerEndpoint& endpoint);
    void wirePeerCallbacks(PeerLink& link, const std::string& id, const PeerEndpoint& endpoint);
    void dropConnection(const std::string& id);
    void updateResolvedEndpoint(const std::string& id, const std::string& host, std::uint16_t port);
    void markPeerOnline(const std::string& id, const std::optional<std::string>& name);
    // By value: the loss callback that calls this is cleared (and destroyed) on the way.
    void handleConnectionLost(std::string id, PeerEndpoint endpoint);
    void scheduleReconnect(const std::string& id, const std::string& name,
                           const PeerEndpoint& endpoint);
    void attemptReconnect(const std::string& id, const PeerEndpoint& endpoint, int retryCount);
    void cancelReconnection(const std::string& id);

    // Messages from peers (Messages.cpp)
    void handle(const CommandMessage& message, const std::string& from);
    void handleHello(const CommandMessage& message, const std::string& from);
    void handleHelloAck(const CommandMessage& message, const std::string& from);
    void handlePong(const CommandMessage& message, const std::string& from);
    void handleTelemetry(const CommandMessage& message, const std::string& from);
    void handleKeyframeRequest(const std::string& from);
    void applyDeclaredRole(const std::string& id, std::optional<PeerNodeRole> role);
    void pingAll();
    void scheduleLatencyFlush();
    void flushLatencies();

    // Roster edits: the reaction re-elects relays when an id, selection, online flag or role
    // changed, unless the edit is quiet (the caller elects itself).
    StudentPeer* findPeer(const std::string& id);
    const StudentPeer* findPeer(const std::string& id) const;
    void editRoster(const std::function<void(std::vector<StudentPeer>&)>& edit);
    void editRosterQuietly(const std::function<void(std::vector<StudentPeer>&)>& edit);
    void resyncBroadcastTargets();
    std::string displayName(const std::string& id) const;
    std::size_t onlineCount() const;
    void sendTo(const std::string& id, const CommandMessage& message);
    const WallClock& wall() const;
    /// A message to send, stamped on the session's wall clock (and tagged with a PIN set).
    CommandMessage outgoing(CommandType type,
                            std::optional<std::string> payload = std::nullopt) const;
    /// Posts `task` to the main loop; it does nothing once this view model is gone.
    void postToMain(std::function<void()> task);
    EventLoop::TimerId afterOnMain(std::chrono::nanoseconds delay, std::function<void()> task);
    /// The main loop's clock in seconds (key-frame and congestion windows).
    double loopSeconds() const;

    // Relays (Relays.cpp)
    std::vector<std::string> relayCandidateIDs() const;
    void sendAssignments(const std::vector<std::string>& relays);

    // Updates (Updates.cpp)
    void checkForUpdates();

    // Wi-Fi name (WiFiName.cpp)
    void setWiFiName(const std::string& name);
    void stopWiFiMonitoring();

    // Broadcast (Broadcast.cpp)
    struct BroadcastState {
        std::optional<std::string> error;
        int duration = 0;
        BroadcastQuality quality = BroadcastQuality::high;
        bool withAudio = true;
        float audioLevel = 0;
        std::optional<EventLoop::TimerId> timer;
        bool keepAwakeEngaged = false;
        bool multicastStarted = false;
    };
    void wireBroadcaster();
    void unwireBroadcaster();
    void stopBroadcast();
    void refuseBroadcast(const std::string& error, const std::string& logLine);
    std::optional<std::string> startMulticastSenders();
    /// Empties the router and stops its multicast senders.
    void clearRouter();
    void onBroadcastStarted();
    void onBroadcastFailed(const std::string& message);
    /// Stops the broadcaster, empties the router and tells the streaming students to stop.
    void haltStreaming();
    void syncActiveBroadcastTargets();
    void refreshRouterSnapshot(std::optional<bool> forceActive = std::nullopt);
    void sendStreamStart(const std::vector<std::string>& ids, bool multicast);
    void sendStreamStop(const std::set<std::string>& ids);
    void engageKeepAwake();
    void releaseKeepAwake();
    void setBroadcastError(std::optional<std::string> error);
    void setAudioInputLevel(float level);
    void setBroadcasting(bool active);
    void requestKeyframeTwice();
    void requestSecondaryKeyframeTwice();
    std::shared_ptr<PeerLink> linkOf(const std::string& id) const;

    // Displays (Displays.cpp)
    void applyPreview(DisplayControl::Preview preview);

    // Probe (Probe.cpp)
    void startProbeThread(const ProbeParameters& parameters, std::uint64_t run);
    void finishProbe(std::uint64_t run, std::uint32_t sent);
    void stopProbeThread();

    SessionEnvironment env;
    EventLoop& loop;
    ChangeNotifier notifier;
    std::shared_ptr<int> lifetime = std::make_shared<int>(0);
    std::string deviceID;
    bool started = false;

    std::vector<StudentPeer> roster;
    std::deque<std::string> activityLog;
    std::uint64_t logTotal = 0;
    std::map<std::string, int> measured;
    std::deque<double> history;
    bool locked = false;
    bool broadcasting = false;

    std::map<std::string, std::shared_ptr<PeerLink>> connections;
    std::map<std::string, Reconnection> reconnections;
    std::set<std::string> activeStreamingIDs;
    std::set<std::string> lockSyncedPeerIDs;
    std::optional<EventLoop::TimerId> pingTimer;
    std::map<std::string, int> pendingLatencies;
    bool latencyFlushScheduled = false;
    std::map<std::string, double> lastPeerKeyframeRequestTime;
    bool suppressingPeerSync = false;
    bool autoBroadcastAttempted = false;
    std::unique_ptr<DiscoverySource> discovery;

    SessionRules::RelayRanks ranks;
    std::string topologySummary = "直接廣播模式";
    std::map<std::string, RelayTelemetryPayload> telemetries;
    std::map<std::string, RelayAssignPayload> lastSentRelayAssignments;
    std::map<std::string, std::uint64_t> prevRelayCongestionCount;
    std::map<std::string, std::vector<double>> relayUplinkCongestionHits;
    std::map<std::string, int> relayCleanStreak;
    std::map<std::string, int> relayHighLatencyStreak;
    std::map<std::string, double> relayLastDegradedAt;
    std::map<std::string, std::string> probeReports;

    UpdateState update;
    std::string wifiName = WiFiNameSource::fallbackName;
    std::optional<EventLoop::TimerId> wifiRefreshTimer;
    std::unique_ptr<WiFiNameSource> wiFiMonitor;
    DisplayState screens;
    BroadcastState broadcastState;
    std::shared_ptr<BroadcastRouter> router;
    ProbeState probe;
};

}  // namespace velmora
