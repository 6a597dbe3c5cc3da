// Classroom commands: target resolution, lock state and the log lines.
#include <cstdio>

#include "session/BroadcastRouter.h"
#include "session/TeacherViewModel.h"

namespace velmora {

void TeacherViewModel::send(const CommandMessage& message,
                            const std::optional<std::vector<std::string>>& to) {
    // An explicit list is used as given, even when empty; otherwise SessionRules picks the targets
    // from the roster and the active relays.
    const std::vector<std::string> targets =
        to ? *to : SessionRules::commandTargets(roster, activeRelayIDs());
    for (const auto& id : targets) sendTo(id, message);
}

void TeacherViewModel::sendLock() {
    locked = true;
    notifier.changed(SessionProperty::isLocked);
    // Only peers selected and online at this moment are recorded as lock-synced; the lock itself
    // goes to send's default targets.
    for (const auto& peer : roster) {
        if (peer.isSelected && peer.isOnline) lockSyncedPeerIDs.insert(peer.id);
    }
    send(outgoing(CommandType::lock));
    // The logged count is of selected IDs and can differ from the number of peers actually sent
    // to.
    appendLog("已下發鎖定指令（" + std::to_string(selectedIDs().size()) + " 台學生端）");
}

void TeacherViewModel::sendUnlock() {
    locked = false;
    notifier.changed(SessionProperty::isLocked);
    // Unlock forgets every lock-synced peer, not only the selected ones.
    lockSyncedPeerIDs.clear();
    send(outgoing(CommandType::unlock));
    appendLog("已下發解鎖指令（" + std::to_string(selectedIDs().size()) + " 台學生端）");
}

void TeacherViewModel::toggleLock() {
    locked ? sendUnlock() : sendLock();
}

void TeacherViewModel::sendShutdown() {
    send(outgoing(CommandType::shutdown));
}

void TeacherViewModel::sendRestart() {
    send(outgoing(CommandType::restart));
}

void TeacherViewModel::sendLaunchApp(const std::string& bundleID) {
    send(outgoing(CommandType::launchApp, bundleID));
}

void TeacherViewModel::sendDeleteAllFiles() {
    send(outgoing(CommandType::deleteAllFiles));
    appendLog("已下發清空文件指令（Documents + Downloads）");
}

void TeacherViewModel::sendBrightness(double level) {
    char payload[32];
    // Two decimals, e.g. 0.756 becomes "0.76", while the log truncates 75.6 to 75%.
    std::snprintf(payload, sizeof payload, "%.2f", level);
    send(outgoing(CommandType::setBrightness, std::string(payload)));
    appendLog("已下發亮度指令：" + std::to_string(static_cast<int>(level * 100)) + "%");
}

void TeacherViewModel::sendSetAdminPassword(const std::string& password) {
    std::vector<std::string> everyone;
    // Every connected peer regardless of selection; the explicit list bypasses commandTargets.
    for (const auto& [id, link] : connections) everyone.push_back(id);
    send(outgoing(CommandType::setAdminPassword, password), everyone);
    appendLog("已下發管理員密碼（" + std::to_string(everyone.size()) + " 台學生端）");
}

void TeacherViewModel::sendTestAudioChime() {
    auto targets = activeRelayIDs();
    // Active relays take precedence; selected online students are used only when no relay is
    // active.
    if (targets.empty()) targets = selectedOnlineIDs();
    if (targets.empty()) {
        appendLog("⚠️ 請先勾選至少一台在線學生機再發送測試音");
        return;
    }
    // The chime travels as sound packets: during a broadcast with the broadcast's sound, outside
    // one to these targets for a short window.
    if (!broadcasting) {
        BroadcastRouter::Links links;
        // Targets without a link are skipped, yet the window still opens and the log still counts
        // every target.
        for (const auto& id : targets) {
            if (auto link = linkOf(id)) links.push_back(std::move(link));
        }
        router->openChimeWindow(std::move(links));
    }
    // During a broadcast no window is opened; the chime reaches receivers through the active
    // snapshot's sound path.
    if (env.broadcaster != nullptr) env.broadcaster->emitTestAudioChime();
    appendLog("🔔 已向 " + std::to_string(targets.size()) +
              " 台目標節點發送喇叭測試音（48kHz 雙音和弦）");
}

}  // namespace velmora
