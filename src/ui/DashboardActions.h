#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/BgraImage.h"
#include "media/DisplayDescriptor.h"
#include "protocol/RelayPayloads.h"
#include "session/ChangeNotifier.h"
#include "session/StudentPeer.h"
#include "session/TransportMode.h"

namespace velmora {

class SettingsStore;
class StressTestManager;
class TeacherViewModel;

/// The probe form's request: start and maximum rate and step in Mbps, stage length in seconds.
struct ProbeRequest {
    double rate = 2;
    double maxRate = 16;
    double step = 2;
    double stageSeconds = 8;
    bool operator==(const ProbeRequest&) const = default;
};

/// @brief The dashboard's one door to the classroom session and the shared services: every
/// read of the view model's published state and every action goes through here, together with
/// the forms' validation (multicast group, PIN, TLS, admin password, probe, transport mode,
/// "All students"). No window code: the widgets call it, tests call it directly.
class DashboardActions {
  public:
    DashboardActions(TeacherViewModel& session, SettingsStore& settings, StressTestManager& stress);

    // ---- Published state -------------------------------------------------------------------
    const std::vector<StudentPeer>& peers() const;
    const std::deque<std::string>& log() const;
    const std::map<std::string, int>& latencies() const;
    const std::deque<double>& latencyHistory() const;
    int averageLatency() const;
    bool isLocked() const;
    bool broadcastActive() const;
    bool broadcastWithAudio() const;
    int broadcastDurationSeconds() const;
    double audioInputLevel() const;
    std::string streamResolutionText() const;
    std::string streamFPSText() const;
    std::string streamBitrateText() const;
    std::string currentWiFiName() const;
    std::vector<std::string> selectedIDs() const;
    std::size_t onlineCount() const;
    const std::optional<std::string>& primaryRelayID() const;
    const std::optional<std::string>& secondaryRelayID() const;
    std::vector<std::string> activeRelayIDs() const;
    bool isRelayTopologyActive() const;
    const std::string& relayTopologySummary() const;
    const std::map<std::string, RelayTelemetryPayload>& relayTelemetries() const;
    const std::map<std::string, std::string>& probeResults() const;
    bool probeRunning() const;
    const std::vector<DisplayDescriptor>& availableDisplays() const;
    int selectedDisplayIndex() const;
    std::shared_ptr<const BgraImage> previewImage() const;
    bool hasScreenRecordingPermission() const;
    bool updateAvailable() const;
    std::string updateVersion() const;
    bool isCheckingUpdate() const;
    std::string updateCheckStatusText() const;
    bool isDownloadingUpdate() const;
    double updateDownloadProgress() const;
    bool hasStagedUpdate() const;
    ChangeNotifier& changes();
    /// The console's stress test, which the stress page and the top bar's badge observe.
    StressTestManager& stressTest() const { return stress; }

    // ---- Actions ---------------------------------------------------------------------------
    void toggleBroadcast();
    void toggleLock();
    void sendLock();
    void sendUnlock();
    void setBroadcastWithAudio(bool on);
    /// 0 auto, 1 low, 2 mid, 3 high (the order of the QUALITY menu).
    int broadcastQuality() const;
    void setBroadcastQuality(int quality);
    void sendTestAudioChime();
    void selectDisplay(int index);
    void sendBrightness(double level);
    void sendLaunchApp(const std::string& bundleID);
    void sendShutdown();
    void sendRestart();
    void sendDeleteAllFiles();
    void requestScreenRecordingPermission();
    void recheckScreenRecordingPermission();
    void checkForUpdatesManually();
    void startInPlaceUpdate();
    void restartAndApplyUpdate();
    void appendLog(const std::string& line);
    void clearLog();
    void toggleSelected(const std::string& id);
    /// "All students": none when done; the device-limit message (and nothing selected) when
    /// turning it on for more peers than the room holds.
    std::optional<std::string> setAllSelected(bool on);
    /// The same for a room of `roomSize` machines (the roster itself never holds more than the
    /// limit, so the refusal is reached through here in tests).
    std::optional<std::string> setAllSelected(bool on, std::size_t roomSize);

    // ---- Forms -----------------------------------------------------------------------------
    TransportMode transportMode() const;
    /// Stores a different mode, logs it and restarts a running broadcast. False (and nothing
    /// happens) when the mode is already the stored one.
    bool chooseTransportMode(TransportMode mode);
    std::string currentMulticastGroup() const;
    /// The status line; the group is stored only when valid.
    std::string applyMulticastGroup(const std::string& text);
    std::string resetMulticastGroup();
    std::string storedPIN() const;
    bool tlsEnabled() const;
    std::string applyPIN(const std::string& text);
    std::string clearPIN();
    std::string setTLSEnabled(bool on);
    std::string securityStatusLine() const;
    bool hasAdminPassword() const;
    /// None on success (the password is also sent to the students); else the error's text.
    std::optional<std::string> setAdminPassword(const std::string& newPassword,
                                                const std::string& oldPassword);
    static ProbeRequest probeRequest(const std::string& rate, const std::string& maxRate,
                                     const std::string& stageSeconds);
    void startOrStopProbe(const ProbeRequest& request);
    /// None on success; else the failure's text (shown after "自動啟動設定失敗：").
    std::optional<std::string> setLoginStart(bool on);
    bool loginStartEnabled() const;
    bool preferredChannelIsPreview() const;
    void setPreferredChannelPreview(bool preview);
    std::string localDisplayVersion() const;

  private:
    TeacherViewModel& session;
    SettingsStore& settings;
    StressTestManager& stress;
};

}  // namespace velmora
