/*
 * Gives the dashboard one object through which to read and drive the classroom session, its
 * settings store and the stress test, plus the form logic that validates and stores user input.
 * The read section forwards to the TeacherViewModel and reshapes a few optionals into plain values
 * (empty strings, booleans). Actions forward commands unchanged, except selection, quality and
 * probe requests, which are checked or converted first. The form methods parse text with the local
 * helpers, write settings or ClassroomAuth, QuitGuard, LoginStartManager and UpdateChecker state,
 * append a log line through the session and return the status text the widget shows.
 */
#include "ui/DashboardActions.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>

#include "app/LoginStartManager.h"
#include "app/QuitGuard.h"
#include "app/UpdateChecker.h"
#include "multicast/MulticastTransport.h"
#include "platform/Settings.h"
#include "protocol/ClassroomAuth.h"
#include "session/DeviceLimit.h"
#include "session/TeacherViewModel.h"

namespace velmora {

namespace {

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    return text.substr(first, last - first + 1);
}

/// A dotted IPv4 address whose first octet lies in 224 to 239.
bool isMulticastGroup(const std::string& text) {
    // inet_pton with AF_INET accepts only the full four-part dotted-decimal form and returns 1 on
    // success, so shorthand such as "239.1" or any trailing text is rejected here.
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) != 1) return false;
    const auto first = static_cast<unsigned>(ntohl(address.s_addr) >> 24);
    return first >= 224 && first <= 239;
}

// Parses a whole trimmed number or returns the fallback: "" and "3x" give the fallback, " 3.5 "
// gives 3.5, and strtod also accepts forms such as "1e1" (10).
double numberOr(const std::string& text, double fallback) {
    const std::string t = trimmed(text);
    if (t.empty()) return fallback;
    char* end = nullptr;
    const double value = std::strtod(t.c_str(), &end);
    // Requires strtod to have consumed every character, so a partially numeric string never yields
    // its numeric prefix.
    if (end != t.c_str() + t.size()) return fallback;
    return value;
}

const std::optional<std::string> noRelay;

}  // namespace

// Only references are kept, so the view model, settings store and stress test manager must outlive
// this object.
DashboardActions::DashboardActions(TeacherViewModel& session, SettingsStore& settings,
                                   StressTestManager& stress)
    : session(session), settings(settings), stress(stress) {}

// ---- Published state ------------------------------------------------------------------------

const std::vector<StudentPeer>& DashboardActions::peers() const {
    return session.peers();
}
const std::deque<std::string>& DashboardActions::log() const {
    return session.log();
}
const std::map<std::string, int>& DashboardActions::latencies() const {
    return session.latencies();
}
const std::deque<double>& DashboardActions::latencyHistory() const {
    return session.latencyHistory();
}
int DashboardActions::averageLatency() const {
    return session.averageLatency();
}
bool DashboardActions::isLocked() const {
    return session.isLocked();
}
bool DashboardActions::broadcastActive() const {
    return session.broadcastActive();
}
bool DashboardActions::broadcastWithAudio() const {
    return session.broadcastWithAudio();
}
int DashboardActions::broadcastDurationSeconds() const {
    return session.broadcastDuration();
}
double DashboardActions::audioInputLevel() const {
    return session.audioInputLevel();
}
std::string DashboardActions::streamResolutionText() const {
    return session.streamResolutionText();
}
std::string DashboardActions::streamFPSText() const {
    return session.streamFPSText();
}
std::string DashboardActions::streamBitrateText() const {
    return session.streamBitrateText();
}
std::string DashboardActions::currentWiFiName() const {
    return session.currentWiFiName();
}
std::vector<std::string> DashboardActions::selectedIDs() const {
    return session.selectedIDs();
}
std::size_t DashboardActions::onlineCount() const {
    // Counts peers flagged online in the session's current roster; an empty roster gives 0.
    const auto& all = session.peers();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [](const StudentPeer& p) { return p.isOnline; }));
}
const std::optional<std::string>& DashboardActions::primaryRelayID() const {
    return session.primaryRelayID();
}
const std::optional<std::string>& DashboardActions::secondaryRelayID() const {
    return session.secondaryRelayID();
}
std::vector<std::string> DashboardActions::activeRelayIDs() const {
    return session.activeRelayIDs();
}
bool DashboardActions::isRelayTopologyActive() const {
    return session.isRelayTopologyActive();
}
const std::string& DashboardActions::relayTopologySummary() const {
    return session.relayTopologySummary();
}
const std::map<std::string, RelayTelemetryPayload>& DashboardActions::relayTelemetries() const {
    return session.relayTelemetries();
}
const std::map<std::string, std::string>& DashboardActions::probeResults() const {
    return session.probeResults();
}
bool DashboardActions::probeRunning() const {
    return session.probeRunning();
}
const std::vector<DisplayDescriptor>& DashboardActions::availableDisplays() const {
    return session.availableDisplays();
}
int DashboardActions::selectedDisplayIndex() const {
    return session.selectedDisplayIndex();
}
std::shared_ptr<const BgraImage> DashboardActions::previewImage() const {
    return session.previewImage();
}
bool DashboardActions::hasScreenRecordingPermission() const {
    return session.hasScreenRecordingPermission();
}
bool DashboardActions::updateAvailable() const {
    return session.updateAvailable().has_value();
}
std::string DashboardActions::updateVersion() const {
    // Empty when no update is available.
    return session.updateAvailable() ? session.updateAvailable()->version : std::string();
}
bool DashboardActions::isCheckingUpdate() const {
    return session.isCheckingUpdate();
}
std::string DashboardActions::updateCheckStatusText() const {
    // Empty when the view model has no status text.
    return session.updateCheckStatusText().value_or("");
}
bool DashboardActions::isDownloadingUpdate() const {
    return session.isDownloadingUpdate();
}
double DashboardActions::updateDownloadProgress() const {
    return session.updateDownloadProgress();
}
bool DashboardActions::hasStagedUpdate() const {
    // True only while the view model holds a staged application URL.
    return session.stagedUpdateAppURL().has_value();
}
ChangeNotifier& DashboardActions::changes() {
    return session.changes();
}

// ---- Actions --------------------------------------------------------------------------------

void DashboardActions::toggleBroadcast() {
    session.toggleBroadcast();
}
void DashboardActions::toggleLock() {
    session.toggleLock();
}
void DashboardActions::sendLock() {
    session.sendLock();
}
void DashboardActions::sendUnlock() {
    session.sendUnlock();
}
void DashboardActions::setBroadcastWithAudio(bool on) {
    session.setBroadcastWithAudio(on);
}
int DashboardActions::broadcastQuality() const {
    // Converts the session's quality value into its position in allBroadcastQualities, the menu
    // index; e.g. the third entry gives 2.
    const auto& all = allBroadcastQualities;
    return static_cast<int>(std::find(all.begin(), all.end(), session.broadcastQuality()) -
                            all.begin());
}
void DashboardActions::setBroadcastQuality(int quality) {
    // Indices outside the list are ignored, so the session's quality is left unchanged.
    if (quality < 0 || quality >= static_cast<int>(allBroadcastQualities.size())) return;
    session.setBroadcastQuality(allBroadcastQualities[static_cast<std::size_t>(quality)]);
}
void DashboardActions::sendTestAudioChime() {
    session.sendTestAudioChime();
}
void DashboardActions::selectDisplay(int index) {
    session.selectDisplay(index);
}
void DashboardActions::sendBrightness(double level) {
    session.sendBrightness(level);
}
void DashboardActions::sendLaunchApp(const std::string& bundleID) {
    session.sendLaunchApp(bundleID);
}
void DashboardActions::sendShutdown() {
    session.sendShutdown();
}
void DashboardActions::sendRestart() {
    session.sendRestart();
}
void DashboardActions::sendDeleteAllFiles() {
    session.sendDeleteAllFiles();
}
void DashboardActions::requestScreenRecordingPermission() {
    session.requestScreenRecordingPermission();
}
void DashboardActions::recheckScreenRecordingPermission() {
    // The permission is re-read before the standby preview is captured, so the capture runs
    // against the fresh permission state.
    session.checkScreenRecordingPermission();
    session.captureStandbyPreview();
}
void DashboardActions::checkForUpdatesManually() {
    session.checkForUpdatesManually();
}
void DashboardActions::startInPlaceUpdate() {
    session.startInPlaceUpdate();
}
void DashboardActions::restartAndApplyUpdate() {
    session.restartAndApplyUpdate();
}
void DashboardActions::appendLog(const std::string& line) {
    session.appendLog(line);
}
void DashboardActions::clearLog() {
    session.clearLog();
}

// Flips the selection of the first peer with this id; an unknown id does nothing.
void DashboardActions::toggleSelected(const std::string& id) {
    for (const auto& peer : session.peers()) {
        if (peer.id == id) {
            session.setSelected(id, !peer.isSelected);
            return;
        }
    }
}

std::optional<std::string> DashboardActions::setAllSelected(bool on) {
    // Uses the roster's own size as the room size.
    return setAllSelected(on, session.peers().size());
}

std::optional<std::string> DashboardActions::setAllSelected(bool on, std::size_t roomSize) {
    // Only turning the selection on is checked against the device limit; when the check returns a
    // message it is passed back and no peer's selection changes. Turning it off always proceeds.
    if (on) {
        if (auto message = DeviceLimit::check(roomSize)) return message;
    }
    session.selectAll(on);
    return std::nullopt;
}

// ---- Forms ----------------------------------------------------------------------------------

TransportMode DashboardActions::transportMode() const {
    // The mode is read from the settings store on every call, so the stored value is the single
    // source of truth.
    return DeviceLimit::transportMode(settings);
}

bool DashboardActions::chooseTransportMode(TransportMode mode) {
    // Choosing the mode already stored returns false without writing, logging or restarting.
    if (mode == transportMode()) return false;
    DeviceLimit::setTransportMode(settings, mode);
    session.appendLog("傳輸方式切換為「" + std::string(label(mode)) + "」");
    // A running broadcast is restarted so it picks up the new mode; an idle one simply uses it
    // next time.
    if (session.broadcastActive()) session.restartBroadcast();
    return true;
}

std::string DashboardActions::currentMulticastGroup() const {
    // Falls back to MulticastTransport::defaultGroup when no group has been stored.
    return settings.string(MulticastTransport::groupSettingKey)
        .value_or(std::string(MulticastTransport::defaultGroup));
}

std::string DashboardActions::applyMulticastGroup(const std::string& text) {
    // The input is trimmed before validation and the trimmed text is what gets stored; on invalid
    // input the setting is left untouched and no log line is written.
    const std::string group = trimmed(text);
    if (!isMulticastGroup(group))
        return "⚠️ 請輸入有效的 IPv4 組播位址（224.x.x.x – 239.x.x.x）";
    settings.set(MulticastTransport::groupSettingKey, group);
    session.appendLog("組播群組已更新為 " + group);
    return "✓ 已套用組播群組：" + group + "（重啟廣播後生效）";
}

std::string DashboardActions::resetMulticastGroup() {
    // Removing the key rather than writing a value makes currentMulticastGroup fall back to the
    // default group.
    settings.remove(MulticastTransport::groupSettingKey);
    session.appendLog("組播群組已重設為預設值 239.255.42.99");
    return "✓ 已恢復預設群組 239.255.42.99";
}

std::string DashboardActions::storedPIN() const {
    // Empty when no PIN is stored.
    return ClassroomAuth::classroomPIN().value_or("");
}
bool DashboardActions::tlsEnabled() const {
    return ClassroomAuth::isTLSEnabled();
}

std::string DashboardActions::applyPIN(const std::string& text) {
    const std::string pin = trimmed(text);
    std::string status;
    // An empty or whitespace-only entry clears the PIN and also switches TLS off; a non-empty PIN
    // leaves the TLS setting as it was.
    if (pin.empty()) {
        ClassroomAuth::setClassroomPIN(std::nullopt);
        ClassroomAuth::setTLSEnabled(false);
        status = "✓ 已清除教室 PIN，切回相容模式";
    } else {
        ClassroomAuth::setClassroomPIN(pin);
        status = "✓ 已套用教室 PIN（重新連線後全面生效）";
    }
    // The same status text goes both to the session log and back to the caller.
    session.appendLog(status);
    return status;
}

std::string DashboardActions::clearPIN() {
    ClassroomAuth::setClassroomPIN(std::nullopt);
    // Same effect as applying an empty PIN, with its own status text.
    ClassroomAuth::setTLSEnabled(false);
    std::string status = "✓ 已關閉教室 PIN 與 TLS 加密";
    session.appendLog(status);
    return status;
}

std::string DashboardActions::setTLSEnabled(bool on) {
    ClassroomAuth::setTLSEnabled(on);
    std::string status =
        on ? "✓ 已啟用 TLS-PSK 傳輸加密（新連線自動升級 wss://）" : "✓ 已關閉 TLS 傳輸加密";
    session.appendLog(status);
    return status;
}

std::string DashboardActions::securityStatusLine() const {
    // Without a PIN the TLS state is not reported at all; the TLS suffix appears only on top of an
    // enabled PIN.
    if (!ClassroomAuth::isEnabled()) return "未設定教室 PIN（危險指令已停用）";
    std::string line = "已啟用教室 PIN 驗證 (HMAC-SHA256)";
    if (ClassroomAuth::isTLSEnabled()) line += " · TLS-PSK AES-128-GCM";
    return line;
}

bool DashboardActions::hasAdminPassword() const {
    return QuitGuard::hasPassword();
}

std::optional<std::string> DashboardActions::setAdminPassword(const std::string& newPassword,
                                                              const std::string& oldPassword) {
    std::optional<std::string> old;
    // The old password is passed to QuitGuard only when one already exists; otherwise it is given
    // none and the text in oldPassword is ignored.
    if (QuitGuard::hasPassword()) old = oldPassword;
    // A QuitGuard error returns its description before anything is sent or logged.
    if (auto error = QuitGuard::setPassword(newPassword, old)) {
        return std::string(description(*error));
    }
    // Only after QuitGuard accepts the new password is it sent to the students and logged.
    session.sendSetAdminPassword(newPassword);
    session.appendLog("已成功更新並廣播管理員密碼");
    return std::nullopt;
}

ProbeRequest DashboardActions::probeRequest(const std::string& rate, const std::string& maxRate,
                                            const std::string& stageSeconds) {
    // Blank or malformed fields fall back to 2, 16 and 8, matching ProbeRequest's defaults; the
    // step is always 2 and not taken from any field.
    return {numberOr(rate, 2), numberOr(maxRate, 16), 2, numberOr(stageSeconds, 8)};
}

void DashboardActions::startOrStopProbe(const ProbeRequest& request) {
    // Acts as a toggle: while a probe runs, the call stops it and the request is ignored.
    if (session.probeRunning()) {
        session.stopMulticastProbe();
        return;
    }
    session.startMulticastProbe(request.rate, request.maxRate, request.step, request.stageSeconds);
}

std::optional<std::string> DashboardActions::setLoginStart(bool on) {
    // Both paths return an optional error; none means the change took effect.
    const auto error = on ? LoginStartManager::enable() : LoginStartManager::disable();
    if (!error) return std::nullopt;
    return error->description();
}

bool DashboardActions::loginStartEnabled() const {
    return LoginStartManager::isEnabled();
}

bool DashboardActions::preferredChannelIsPreview() const {
    return UpdateChecker::preferredChannel() == UpdateChecker::Channel::preview;
}

void DashboardActions::setPreferredChannelPreview(bool preview) {
    // False selects the stable channel; there is no third choice from here.
    UpdateChecker::setPreferredChannel(preview ? UpdateChecker::Channel::preview
                                               : UpdateChecker::Channel::stable);
}

std::string DashboardActions::localDisplayVersion() const {
    return UpdateChecker::localDisplayVersion();
}

}  // namespace velmora
