// The roster: discovery reactions, connections, loss and the reconnection schedule.
#include <algorithm>
#include <cstdio>

#include "net/PeerTransport.h"
#include "ops/DiagLog.h"
#include "platform/IdSource.h"
#include "session/DeviceLimit.h"
#include "session/TeacherViewModel.h"

namespace velmora {

void TeacherViewModel::startDiscovery() {
    // Without a discovery factory nothing is browsed, and peers arrive only through connectDirect.
    if (!env.discovery) return;
    discovery = env.discovery(loop);
    std::weak_ptr<int> weak = lifetime;
    // The source delivers on the main loop; the guard drops events after destruction.
    discovery->setOnPeerDiscovered([this, weak](const PeerBrowser::DiscoveredPeer& peer) {
        if (weak.lock()) onDiscovered(peer);
    });
    discovery->setOnPeerLost([this, weak](const PeerEndpoint& endpoint) {
        if (weak.lock()) dropPeer(endpoint);
    });
    discovery->start();
    appendLog("正在搜索學生端（" + std::string(PeerTransport::serviceType) + "）…");
}

void TeacherViewModel::onDiscovered(const PeerBrowser::DiscoveredPeer& peer) {
    connect(peer.endpoint, peer.name, peer.role);
    // Fires once: on the first discovery after which the roster is non-empty, counted after
    // connect has run.
    if (env.autoBroadcast && !autoBroadcastAttempted && !roster.empty()) {
        autoBroadcastAttempted = true;
        selectAll(true);
        appendLog("自動廣播模式已開啟（--autobroadcast）");
        startBroadcast();
    }
}

void TeacherViewModel::dropPeer(const PeerEndpoint& endpoint) {
    const std::string description = endpoint.description();
    for (const auto& peer : roster) {
        // Peers are matched by endpoint description text, and only the first match is dropped.
        // Unknown endpoints are ignored.
        if (peer.endpoint.description() == description) {
            const std::string id = peer.id;
            handleConnectionLost(id, endpoint);
            return;
        }
    }
}

void TeacherViewModel::connectDirect(const std::string& host, std::uint16_t port,
                                     const std::string& name, PeerNodeRole role,
                                     std::optional<bool> selected) {
    connect(PeerTransport::endpoint(host, port), name, role, host, port, selected);
}

void TeacherViewModel::connect(const PeerEndpoint& endpoint, const std::string& name,
                               PeerNodeRole role, std::optional<std::string> explicitHost,
                               std::optional<std::uint16_t> explicitPort,
                               std::optional<bool> explicitSelected) {
    const std::string description = endpoint.description();
    auto existing = std::find_if(roster.begin(), roster.end(), [&](const StudentPeer& p) {
        // A roster entry matches by endpoint or by name. A peer that returns on a new endpoint
        // under the same name keeps its id.
        return p.endpoint.description() == description || p.name == name;
    });
    if (existing != roster.end()) {
        const std::string id = existing->id;
        auto link = connections.find(id);
        // When the link is open and the endpoint is identical, only a role change is applied. Any
        // other match replaces the link through reconnectExisting.
        if (link != connections.end() && !link->second->isClosedState() &&
            existing->endpoint == endpoint) {
            if (existing->role != role) {
                editRosterQuietly([&](auto&) {
                    StudentPeer* peer = findPeer(id);
                    peer->role = role;
                    if (role == PeerNodeRole::relay) peer->isSelected = true;
                });
                electAndAssignRelays();
                resyncBroadcastTargets();
            }
            return;
        }
        reconnectExisting(*existing, endpoint, role, std::move(explicitHost), explicitPort);
        return;
    }
    // The device limit applies only to new entries; known peers are always reconnected.
    if (roster.size() >= DeviceLimit::currentLimit) {
        appendLog("⚠️ 已達裝置上限（" + std::to_string(DeviceLimit::currentLimit) +
                  " 台），忽略 " + name);
        return;
    }
    const std::string id = env.ids.makeID();
    // The link opens and sends its hello before the roster entry is added under the same id.
    openConnection(id, endpoint);
    StudentPeer peer;
    peer.id = id;
    peer.name = name;
    peer.endpoint = endpoint;
    // An explicit choice wins. Otherwise relays are selected, and every peer is selected in
    // auto-broadcast or auto-chime mode.
    peer.isSelected = explicitSelected.value_or(role == PeerNodeRole::relay || env.autoBroadcast ||
                                                env.autoChime);
    peer.isOnline = true;
    peer.role = role;
    peer.hostAddress = std::move(explicitHost);
    peer.listenPort = explicitPort;
    editRosterQuietly([&](auto& peers) { peers.push_back(std::move(peer)); });
    // No resync here; that follows when a hello or ack marks the peer online.
    electAndAssignRelays();
}

void TeacherViewModel::reconnectExisting(StudentPeer& existing, const PeerEndpoint& endpoint,
                                         PeerNodeRole role, std::optional<std::string> explicitHost,
                                         std::optional<std::uint16_t> explicitPort) {
    const std::string id = existing.id;
    // The old link, its streaming and lock records, and any pending reconnect are cleared before
    // the new link opens under the same id.
    dropConnection(id);
    activeStreamingIDs.erase(id);
    lockSyncedPeerIDs.erase(id);
    cancelReconnection(id);
    editRosterQuietly([&](auto&) {
        StudentPeer* peer = findPeer(id);
        peer->endpoint = endpoint;
        peer->role = role;
        // Host and port are overwritten only when given.
        if (explicitHost) peer->hostAddress = std::move(explicitHost);
        if (explicitPort) peer->listenPort = explicitPort;
        if (role == PeerNodeRole::relay) peer->isSelected = true;
    });
    openConnection(id, endpoint);
    appendLog("重新連線節點: " + displayName(id));
}

void TeacherViewModel::openConnection(const std::string& id, const PeerEndpoint& endpoint) {
    std::shared_ptr<PeerLink> link = env.links(endpoint, loop);
    // Callbacks are wired before start(), and the hello is the first message sent.
    wirePeerCallbacks(*link, id, endpoint);
    link->start();
    link->send(
        CommandMessage::hello(PeerNodeRole::teacher, deviceID, std::string(teacherName), wall()));
    // Assigning under the id releases any link previously held there.
    connections[id] = std::move(link);
}

void TeacherViewModel::dropConnection(const std::string& id) {
    auto it = connections.find(id);
    if (it == connections.end()) return;
    std::shared_ptr<PeerLink> link = std::move(it->second);
    connections.erase(it);
    // With the lost handler cleared before close(), this link can no longer reach
    // handleConnectionLost.
    link->setOnConnectionLost({});
    link->close();
    // The link may be delivering the very callback that dropped it: let it go after this turn.
    loop.post([retired = std::move(link)] {});
}

void TeacherViewModel::wirePeerCallbacks(PeerLink& link, const std::string& id,
                                         const PeerEndpoint& endpoint) {
    std::weak_ptr<int> weak = lifetime;
    BroadcastControl* broadcaster = env.broadcaster;
    EventLoop* mainLoop = &loop;
    // Arrives on the connection's own queue: the key frame is asked for there, at once.
    link.setOnKeyframeNeeded([this, weak, broadcaster, mainLoop, id] {
        if (broadcaster != nullptr) broadcaster->requestCongestionKeyframe();
        mainLoop->post([this, weak, id] {
            if (weak.lock()) handleRelayUplinkCongestion(id);
        });
    });
    PeerLink* raw = &link;
    link.setOnStateChange([this, weak, raw, id](PeerConnectionState state) {
        if (!weak.lock() || state != PeerConnectionState::ready) return;
        auto it = connections.find(id);
        // State changes from a link no longer stored under this id are ignored.
        if (it == connections.end() || it->second.get() != raw) return;
        const auto remote = raw->remoteEndpoint();
        if (!remote || remote->kind != PeerEndpoint::Kind::hostPort) return;
        std::string host = remote->host;
        // An IPv6 scope suffix is cut, so "fe80::1%en0" becomes "fe80::1".
        if (const auto scope = host.find('%'); scope != std::string::npos) host.resize(scope);
        updateResolvedEndpoint(id, host, remote->port);
    });
    link.setOnCommand([this, weak, id](CommandMessage message) {
        if (weak.lock()) handle(message, id);
    });
    link.setOnConnectionLost([this, weak, id, endpoint] {
        if (weak.lock()) handleConnectionLost(id, endpoint);
    });
}

void TeacherViewModel::updateResolvedEndpoint(const std::string& id, const std::string& host,
                                              std::uint16_t port) {
    // An empty host or port 0 carries nothing to record.
    if (host.empty() || port == 0) return;
    StudentPeer* peer = findPeer(id);
    if (peer == nullptr) return;
    if (peer->hostAddress == host && peer->listenPort) return;
    editRosterQuietly([&](auto&) {
        peer->hostAddress = host;
        // The link's remote port only fills a missing listenPort; a port from a hello or an
        // explicit connect stays.
        if (!peer->listenPort) peer->listenPort = port;
    });
    // Only students are reassigned, and only while the relay topology is active, since relay
    // targets carry host addresses.
    if (peer->role == PeerNodeRole::student && isRelayTopologyActive()) electAndAssignRelays();
}

void TeacherViewModel::markPeerOnline(const std::string& id,
                                      const std::optional<std::string>& name) {
    // Read before cancelReconnection, which erases the entry.
    const bool wasReconnecting = reconnections.count(id) != 0;
    cancelReconnection(id);
    editRosterQuietly([&](auto&) {
        if (StudentPeer* peer = findPeer(id)) {
            if (name && !name->empty()) peer->name = *name;
            peer->isOnline = true;
        }
    });
    const StudentPeer* peer = findPeer(id);
    // The name falls back to the given name, then to the id.
    std::string display = peer != nullptr ? peer->name : name.value_or(id);
    if (display.empty()) display = id;
    if (wasReconnecting) {
        if (env.stress != nullptr) env.stress->recordReconnect(display);
        appendLog(display + " 重連成功");
    }
    // Unknown or unselected peers are neither locked nor resynced.
    if (peer == nullptr || !peer->isSelected) return;
    // While locked, a selected peer gets one lock per connection; the set is cleared on loss and
    // reconnect. Peers whose assigned relay is active are skipped.
    if (locked && !lockSyncedPeerIDs.count(id)) {
        const auto relays = activeRelayIDs();
        const bool servedByRelay =
            peer->assignedRelayID &&
            std::find(relays.begin(), relays.end(), *peer->assignedRelayID) != relays.end();
        if (!servedByRelay) {
            lockSyncedPeerIDs.insert(id);
            sendTo(id, outgoing(CommandType::lock));
        }
    }
    resyncBroadcastTargets();
}

// Clears every per-peer record and keeps the roster entry, now offline and unassigned. It then
// re-elects relays and resyncs targets only if the peer was streaming or selected and online.
// Finally it schedules a reconnect.
void TeacherViewModel::handleConnectionLost(std::string id, PeerEndpoint endpoint) {
    const std::string name = displayName(id);
    if (env.stress != nullptr) env.stress->recordDisconnect(name);
    dropConnection(id);
    const bool wasStreaming = activeStreamingIDs.erase(id) != 0;
    measured.erase(id);
    notifier.changed(SessionProperty::latencies);
    lastPeerKeyframeRequestTime.erase(id);
    if (telemetries.erase(id) != 0) notifier.changed(SessionProperty::relayTelemetries);
    lastSentRelayAssignments.erase(id);
    lockSyncedPeerIDs.erase(id);
    prevRelayCongestionCount.erase(id);
    relayUplinkCongestionHits.erase(id);
    relayCleanStreak.erase(id);
    relayHighLatencyStreak.erase(id);
    relayLastDegradedAt.erase(id);
    bool wasSelectedOnline = false;
    editRosterQuietly([&](auto&) {
        if (StudentPeer* peer = findPeer(id)) {
            wasSelectedOnline = peer->isSelected && peer->isOnline;
            peer->isOnline = false;
            peer->assignedRelayID.reset();
        }
    });
    electAndAssignRelays();
    if (wasStreaming || wasSelectedOnline) resyncBroadcastTargets();
    scheduleReconnect(id, name, endpoint);
}

void TeacherViewModel::scheduleReconnect(const std::string& id, const std::string& name,
                                         const PeerEndpoint& endpoint) {
    // The first loss starts at attempt 0 with this endpoint. Later losses continue the stored
    // entry, keeping its endpoint and count.
    Reconnection entry{endpoint, 0, std::nullopt};
    if (auto it = reconnections.find(id); it != reconnections.end()) entry = it->second;
    if (entry.timer) loop.cancel(*entry.timer);
    // A live connection under this id means nothing is scheduled, and the entry is dropped.
    if (connections.count(id)) {
        reconnections.erase(id);
        return;
    }
    const int attempt = SessionRules::nextReconnectAttempt(entry.attempts);
    const double delay = SessionRules::reconnectDelay(attempt);
    char seconds[32];
    // The delay is logged with one decimal, e.g. "2.5".
    std::snprintf(seconds, sizeof seconds, "%.1f", delay);
    appendLog("排程重連 " + name + "（第 " + std::to_string(attempt) + " 次，" + seconds +
              " 秒後）");
    const auto wait =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(delay));
    const auto timer = afterOnMain(wait, [this, id, endpoint = entry.endpoint, attempt] {
        attemptReconnect(id, endpoint, attempt);
    });
    // The stored count lets successive losses back off; markPeerOnline's cancel resets it.
    reconnections[id] = Reconnection{entry.endpoint, attempt, timer};
}

void TeacherViewModel::attemptReconnect(const std::string& id, const PeerEndpoint& endpoint, int) {
    // A link already stored under this id ends the schedule.
    if (connections.count(id)) {
        reconnections.erase(id);
        return;
    }
    // The fired timer is cleared, but the entry stays so the next loss continues the count.
    if (auto it = reconnections.find(id); it != reconnections.end()) it->second.timer.reset();
    openConnection(id, endpoint);
}

void TeacherViewModel::cancelReconnection(const std::string& id) {
    auto it = reconnections.find(id);
    if (it == reconnections.end()) return;
    if (it->second.timer) loop.cancel(*it->second.timer);
    reconnections.erase(it);
}

}  // namespace velmora
