// Broadcast control: start and stop, the targets and their stream messages, the routing
// snapshot, the quality and sound switches and the texts about the running stream.
#include <algorithm>
#include <cstdio>

#include "multicast/MulticastTransport.h"
#include "session/BroadcastRouter.h"
#include "session/DeviceLimit.h"
#include "session/TeacherViewModel.h"

namespace velmora {

namespace {
// Gap between the two main-stream keyframe requests in requestKeyframeTwice.
constexpr auto keyframeRepeatDelay = std::chrono::milliseconds(150);
// The same gap for the secondary stream's keyframe requests.
constexpr auto secondaryKeyframeRepeatDelay = std::chrono::milliseconds(120);
// The duration timer adds 1 per tick, so the duration counts whole seconds.
constexpr auto durationTick = std::chrono::seconds(1);
}  // namespace

// ---- Wiring --------------------------------------------------------------------------------

void TeacherViewModel::wireBroadcaster() {
    // Each callback checks weak.lock() before touching this. Once the lifetime token is gone, a
    // late callback does nothing.
    std::weak_ptr<int> weak = lifetime;
    EventLoop* mainLoop = &loop;
    // Two senders are requested, one for video and one for audio. Without the factory both are
    // null, which startMulticastSenders later reports as unsupported.
    std::unique_ptr<MulticastSender> video =
        env.multicastSenders ? env.multicastSenders() : nullptr;
    std::unique_ptr<MulticastSender> audio =
        env.multicastSenders ? env.multicastSenders() : nullptr;
    // The router is created even without a broadcaster. Its callback forwards frame and byte
    // counts to the stress recorder when there is one.
    router =
        std::make_shared<BroadcastRouter>(loop, std::move(video), std::move(audio),
                                          [this, weak](std::int64_t frames, std::int64_t bytes) {
                                              if (weak.lock() && env.stress != nullptr)
                                                  env.stress->recordFrameBatch(frames, bytes);
                                          });
    // Without a broadcaster the router exists, but nothing feeds it.
    if (env.broadcaster == nullptr) return;
    env.broadcaster->setSink(router);
    // The level arrives on the sound capturer's queue.
    env.broadcaster->setOnAudioLevel([this, weak, mainLoop](float level) {
        // Posted to the main loop so that the level and its change notice are handled there rather
        // than on the capturer's queue.
        mainLoop->post([this, weak, level] {
            if (weak.lock()) setAudioInputLevel(level);
        });
    });
    env.broadcaster->setOnPreviewImage(
        [this, weak, mainLoop](std::shared_ptr<const BgraImage> image) {
            // The image is moved into the posted task; the preview and its notice change only on
            // the main loop.
            mainLoop->post([this, weak, image = std::move(image)] {
                if (!weak.lock()) return;
                screens.preview = image;
                notifier.changed(SessionProperty::preview);
            });
        });
}

void TeacherViewModel::unwireBroadcaster() {
    if (env.broadcaster != nullptr) {
        // The broadcaster is stopped only when something runs: a broadcast, or students still
        // marked as streaming.
        if (broadcasting || !activeStreamingIDs.empty()) env.broadcaster->stop();
        // Clearing the sink and the callbacks leaves the broadcaster with no reference to this
        // view model.
        env.broadcaster->setSink(nullptr);
        env.broadcaster->setOnAudioLevel({});
        env.broadcaster->setOnPreviewImage({});
    }
    if (broadcastState.timer) loop.cancel(*broadcastState.timer);
    broadcastState.timer.reset();
    releaseKeepAwake();
    // clearRouter also resets multicastStarted, so a later start brings the senders up again.
    clearRouter();
}

// ---- Published state -------------------------------------------------------------------------

void TeacherViewModel::setBroadcastError(std::optional<std::string> error) {
    broadcastState.error = std::move(error);
    notifier.changed(SessionProperty::broadcast);
}

void TeacherViewModel::setAudioInputLevel(float level) {
    // An equal level sends no change notice, so repeated identical readings stay silent.
    if (broadcastState.audioLevel == level) return;
    broadcastState.audioLevel = level;
    notifier.changed(SessionProperty::audioLevel);
}

void TeacherViewModel::setBroadcasting(bool active) {
    broadcasting = active;
    notifier.changed(SessionProperty::broadcast);
}

bool TeacherViewModel::effectiveUseMulticast() const {
    // Multicast is used only with no active relay and UDP transport. Any active relay means
    // unicast through the relays.
    return activeRelayIDs().empty() &&
           DeviceLimit::transportMode(env.settings) == TransportMode::udp;
}

std::string TeacherViewModel::streamResolutionText() const {
    // Fixed placeholder texts are shown whenever no broadcast is running.
    if (!broadcasting || env.broadcaster == nullptr) return "Retina Adaptive";
    return std::to_string(env.broadcaster->activeWidth()) + "×" +
           std::to_string(env.broadcaster->activeHeight()) + " (" +
           std::to_string(env.broadcaster->activeFPS()) + "fps)";
}

std::string TeacherViewModel::streamFPSText() const {
    if (!broadcasting || env.broadcaster == nullptr) return "30/60";
    return std::to_string(env.broadcaster->activeFPS());
}

std::string TeacherViewModel::streamBitrateText() const {
    if (!broadcasting || env.broadcaster == nullptr) return "Adaptive";
    char text[32];
    // One decimal place: for example, 12.0 gives "12.0 Mbps".
    std::snprintf(text, sizeof text, "%.1f Mbps", env.broadcaster->activeBitrateMbps());
    return text;
}

// ---- Start and stop --------------------------------------------------------------------------

void TeacherViewModel::refuseBroadcast(const std::string& error, const std::string& logLine) {
    setBroadcastError(error);
    appendLog(logLine);
}

void TeacherViewModel::startBroadcast() {
    // The last error is cleared first, so a start that succeeds leaves none.
    setBroadcastError(std::nullopt);
    checkScreenRecordingPermission();
    // Without permission, it is requested and the start is refused; the user has to start again
    // after granting it.
    if (!hasScreenRecordingPermission()) {
        requestScreenRecordingPermission();
        return refuseBroadcast("請先授予「螢幕錄製」權限再開始廣播",
                               "⚠️ 無法開始廣播：未授予螢幕錄製權限");
    }
    stopStandbyPreviewLoop();
    const std::size_t selected = selectedIDs().size();
    if (selected == 0) {
        return refuseBroadcast("請先勾選至少一位學生再開始廣播",
                               "⚠️ 無法開始廣播：請先勾選學生");
    }
    // A message from DeviceLimit::check refuses the start, with the message shown as the error and
    // in the log.
    if (auto message = DeviceLimit::check(selected))
        return refuseBroadcast(*message, "⚠️ 無法開始廣播：" + *message);
    if (env.broadcaster == nullptr) {
        return refuseBroadcast(
            "此主控台沒有可用的螢幕廣播器",
            "⚠️ 無法開始廣播：此主控台沒有可用的螢幕廣播器");
    }
    engageKeepAwake();
    // Relays are elected before the multicast choice and the targets are computed, because both
    // depend on which relays are active.
    electAndAssignRelays();
    const bool multicast = effectiveUseMulticast();
    const auto targets = effectiveBroadcastTargetIDs();
    env.broadcaster->setQuality(broadcastState.quality);
    env.broadcaster->setWithAudio(broadcastState.withAudio);
    // A multicast failure undoes keep-awake and the router and restarts the standby preview, since
    // no stream began.
    if (multicast) {
        if (auto failure = startMulticastSenders()) {
            releaseKeepAwake();
            clearRouter();
            refuseBroadcast(*failure, "⚠️ 無法開始廣播：" + *failure);
            startStandbyPreviewLoop();
            return;
        }
    }
    // Targets are marked as streaming before the broadcaster confirms, so onBroadcastFailed can
    // send them a stop.
    activeStreamingIDs = std::set<std::string>(targets.begin(), targets.end());
    sendStreamStart(targets, multicast);
    // Forced active, because `broadcasting` becomes true only in onBroadcastStarted.
    refreshRouterSnapshot(true);
    std::weak_ptr<int> weak = lifetime;
    // The peer count passed on is at least 1, even with no targets.
    env.broadcaster->start(
        std::max<int>(static_cast<int>(targets.size()), 1), multicast,
        [this, weak] {
            if (weak.lock()) onBroadcastStarted();
        },
        [this, weak](const std::string& message) {
            if (weak.lock()) onBroadcastFailed(message);
        });
}

std::optional<std::string> TeacherViewModel::startMulticastSenders() {
    MulticastSender* video = router->multicastVideo();
    MulticastSender* audio = router->multicastAudio();
    if (video == nullptr || audio == nullptr) return "組播發送端啟動失敗：此主控台不支援組播";
    const std::string group = MulticastTransport::group();
    // Audio starts only if video did. On any failure both are stopped, including one that never
    // started, and multicastStarted stays false.
    std::optional<std::string> failure = video->start(MulticastTransport::videoPort, group);
    if (!failure) failure = audio->start(MulticastTransport::audioPort, group);
    if (!failure) {
        broadcastState.multicastStarted = true;
        return std::nullopt;
    }
    video->stop();
    audio->stop();
    return "組播發送端啟動失敗：" + *failure;
}

void TeacherViewModel::clearRouter() {
    router->clear();
    broadcastState.multicastStarted = false;
}

void TeacherViewModel::onBroadcastStarted() {
    setBroadcastError(std::nullopt);
    setBroadcasting(true);
    refreshRouterSnapshot();
    // An immediate keyframe lets receivers decode from the first frames.
    env.broadcaster->requestKeyframe();
    broadcastState.duration = 0;
    // Any earlier timer is cancelled so that only one counts.
    if (broadcastState.timer) loop.cancel(*broadcastState.timer);
    std::weak_ptr<int> weak = lifetime;
    broadcastState.timer = loop.repeatEvery(durationTick, [this, weak] {
        if (!weak.lock()) return;
        broadcastState.duration += 1;
        notifier.changed(SessionProperty::broadcast);
    });
    appendLog("開始廣播教師屏幕（畫質：" + std::string(label(broadcastState.quality)) + " · " +
              std::to_string(env.broadcaster->activeWidth()) + "×" +
              std::to_string(env.broadcaster->activeHeight()) + " @" +
              std::to_string(env.broadcaster->activeFPS()) + "fps · 目標 " +
              std::to_string(activeStreamingIDs.size()) + " 台）");
}

void TeacherViewModel::onBroadcastFailed(const std::string& message) {
    releaseKeepAwake();
    // A failure while running also ends the duration count of the broadcast it ends.
    if (broadcastState.timer) loop.cancel(*broadcastState.timer);
    broadcastState.timer.reset();
    // std::exchange empties the set and passes the old IDs to the stop message.
    sendStreamStop(std::exchange(activeStreamingIDs, {}));
    clearRouter();
    setBroadcasting(false);
    setAudioInputLevel(0);
    setBroadcastError(message);
    appendLog("廣播錯誤：" + message);
    if (env.stress != nullptr) env.stress->recordFault(message);
}

// Needs a non-null broadcaster; every caller checks first. The per-peer keyframe times and relay
// streaks are cleared so a new broadcast starts from scratch.
void TeacherViewModel::haltStreaming() {
    setAudioInputLevel(0);
    env.broadcaster->stop();
    clearRouter();
    const auto ids = std::exchange(activeStreamingIDs, {});
    lastPeerKeyframeRequestTime.clear();
    relayUplinkCongestionHits.clear();
    relayCleanStreak.clear();
    relayHighLatencyStreak.clear();
    sendStreamStop(ids);
    setBroadcasting(false);
}

void TeacherViewModel::stopBroadcast() {
    releaseKeepAwake();
    // Duration and timer reset even without a broadcaster.
    if (broadcastState.timer) loop.cancel(*broadcastState.timer);
    broadcastState.timer.reset();
    broadcastState.duration = 0;
    if (env.broadcaster != nullptr) haltStreaming();
    appendLog("已停止廣播");
    startStandbyPreviewLoop();
}

void TeacherViewModel::toggleBroadcast() {
    broadcasting ? stopBroadcast() : startBroadcast();
}

void TeacherViewModel::restartBroadcast() {
    // startBroadcast runs all its checks again; if one refuses, the broadcast stays stopped.
    if (env.broadcaster != nullptr) haltStreaming();
    startBroadcast();
}

// ---- Quality and sound -----------------------------------------------------------------------

void TeacherViewModel::setBroadcastQuality(BroadcastQuality quality) {
    if (quality == broadcastState.quality) return;
    broadcastState.quality = quality;
    notifier.changed(SessionProperty::broadcast);
    if (env.broadcaster != nullptr) env.broadcaster->setQuality(quality);
    appendLog("廣播畫質切換為「" + std::string(label(quality)) + "」");
    // A running broadcast restarts to apply the new quality.
    if (broadcasting) restartBroadcast();
}

void TeacherViewModel::setBroadcastWithAudio(bool withAudio) {
    if (withAudio == broadcastState.withAudio) return;
    broadcastState.withAudio = withAudio;
    notifier.changed(SessionProperty::broadcast);
    // Muting changes the live stream without a restart.
    if (env.broadcaster != nullptr) env.broadcaster->setAudioMuted(!withAudio);
    if (!withAudio) setAudioInputLevel(0);
    appendLog(withAudio ? "已開啟聲音廣播（48kHz 立體聲即時同步）"
                        : "已靜音聲音廣播（畫面零中斷持續傳送）");
}

// ---- Targets ---------------------------------------------------------------------------------

void TeacherViewModel::syncActiveBroadcastTargets() {
    // Has no effect unless a broadcast is running.
    if (!broadcasting) return;
    const bool multicast = effectiveUseMulticast();
    const auto targets = effectiveBroadcastTargetIDs();
    const std::set<std::string> next(targets.begin(), targets.end());
    std::set<std::string> removed;
    std::vector<std::string> added;
    // Example: active {a,b} and targets [b,c] give removed {a}, added [c] and active {b,c}. Added
    // IDs keep target order.
    for (const auto& id : activeStreamingIDs) {
        if (!next.count(id)) removed.insert(id);
    }
    for (const auto& id : targets) {
        if (!activeStreamingIDs.count(id)) added.push_back(id);
    }
    activeStreamingIDs = next;
    sendStreamStop(removed);
    if (multicast && !broadcastState.multicastStarted) {
        // The broadcast began through relays and has lost them: the group takes over.
        if (auto failure = startMulticastSenders()) {
            // The failure is reported, and syncing carries on without multicast.
            setBroadcastError(*failure);
            appendLog("⚠️ " + *failure);
        }
    }
    refreshRouterSnapshot();
    if (env.broadcaster != nullptr)
        env.broadcaster->updatePeerLoad(std::max<int>(static_cast<int>(next.size()), 1), multicast);
    // Only new peers get a start message and two keyframe requests, so they can begin decoding.
    if (added.empty()) return;
    sendStreamStart(added, multicast);
    requestKeyframeTwice();
}

void TeacherViewModel::sendStreamStart(const std::vector<std::string>& ids, bool multicast) {
    // One message, with the word "multicast" or "unicast", serves every peer.
    const CommandMessage start =
        outgoing(CommandType::streamStart, std::string(multicast ? "multicast" : "unicast"));
    for (const auto& id : ids) sendTo(id, start);
}

void TeacherViewModel::sendStreamStop(const std::set<std::string>& ids) {
    const CommandMessage stop = outgoing(CommandType::streamStop);
    for (const auto& id : ids) sendTo(id, stop);
}

void TeacherViewModel::requestKeyframeTwice() {
    if (env.broadcaster == nullptr) return;
    env.broadcaster->requestKeyframe();
    // The broadcaster is checked again when the delayed request runs.
    afterOnMain(keyframeRepeatDelay, [this] {
        if (env.broadcaster != nullptr) env.broadcaster->requestKeyframe();
    });
}

void TeacherViewModel::requestSecondaryKeyframeTwice() {
    if (env.broadcaster == nullptr) return;
    env.broadcaster->requestSecondaryKeyframe();
    afterOnMain(secondaryKeyframeRepeatDelay, [this] {
        if (env.broadcaster != nullptr) env.broadcaster->requestSecondaryKeyframe();
    });
}

std::shared_ptr<PeerLink> TeacherViewModel::linkOf(const std::string& id) const {
    auto it = connections.find(id);
    return it == connections.end() ? nullptr : it->second;
}

void TeacherViewModel::refreshRouterSnapshot(std::optional<bool> forceActive) {
    BroadcastRouter::Snapshot snapshot;
    // forceActive, when given, overrides the current `broadcasting` flag.
    snapshot.isActive = forceActive.value_or(broadcasting);
    const auto relays = activeRelayIDs();
    snapshot.useRelayVLT2 = !relays.empty();
    snapshot.useMulticast =
        relays.empty() && DeviceLimit::transportMode(env.settings) == TransportMode::udp;
    // With relays the router sends to the relays; otherwise it sends to the selected online
    // students.
    for (const auto& id : relays.empty() ? selectedOnlineIDs() : relays) {
        if (auto link = linkOf(id)) snapshot.targets.push_back(std::move(link));
    }
    for (const auto& id : relays) {
        auto link = linkOf(id);
        const StudentPeer* peer = findPeer(id);
        if (!link || peer == nullptr) continue;
        // A relay goes to the primary list when it holds the primary rank or its active tier is
        // primary; otherwise it goes to the secondary list.
        const bool primary = ranks.primary == id || peer->activeTier == StreamTier::primary;
        (primary ? snapshot.primaryTargets : snapshot.secondaryTargets).push_back(std::move(link));
    }
    // With relays, selected online students whose assigned relay is not active are sent to
    // directly.
    if (!relays.empty()) {
        for (const auto& peer : roster) {
            if (peer.role != PeerNodeRole::student || !peer.isSelected || !peer.isOnline) continue;
            if (peer.assignedRelayID &&
                std::count(relays.begin(), relays.end(), *peer.assignedRelayID) != 0) {
                continue;
            }
            if (auto link = linkOf(peer.id)) snapshot.directTargets.push_back(std::move(link));
        }
    }
    // Simulcast is armed only for an active relay broadcast. The secondary stream runs only when
    // some relay takes it.
    const bool armed = snapshot.isActive && snapshot.useRelayVLT2;
    const bool secondaryActive = armed && !snapshot.secondaryTargets.empty();
    router->setSnapshot(std::move(snapshot));
    if (env.broadcaster != nullptr) env.broadcaster->setSimulcast(armed, secondaryActive);
}

// ---- Keep-awake --------------------------------------------------------------------------------

void TeacherViewModel::engageKeepAwake() {
    // The flag makes engage run once; it is set even without a keepAwake so that release stays
    // paired with it.
    if (broadcastState.keepAwakeEngaged) return;
    if (env.keepAwake != nullptr) env.keepAwake->engage();
    broadcastState.keepAwakeEngaged = true;
}

void TeacherViewModel::releaseKeepAwake() {
    if (!broadcastState.keepAwakeEngaged) return;
    if (env.keepAwake != nullptr) env.keepAwake->release();
    broadcastState.keepAwakeEngaged = false;
}

}  // namespace velmora
