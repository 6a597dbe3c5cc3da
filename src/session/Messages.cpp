// Messages from students: greetings, pongs, reports and relay telemetry; pings and latencies.
#include <cstdio>

#include "session/TeacherViewModel.h"

namespace velmora {

// Dispatches a student's command by its type. `from` is the roster id of the link the message
// arrived on, not the id the sender declares. Any type not listed here is ignored.
void TeacherViewModel::handle(const CommandMessage& message, const std::string& from) {
    switch (message.type) {
        case CommandType::hello:
            return handleHello(message, from);
        case CommandType::helloAck:
            return handleHelloAck(message, from);
        case CommandType::wipeResult: {
            const StudentPeer* peer = findPeer(from);
            // A wipe result is only logged. When the link's peer is not in the roster, the generic
            // word for a student stands in for its name.
            appendLog((peer != nullptr ? peer->name : std::string("學生")) + " 回報：" +
                      message.payload.value_or(""));
            return;
        }
        case CommandType::requestKeyframe:
            return handleKeyframeRequest(from);
        case CommandType::relayTelemetry:
            return handleTelemetry(message, from);
        case CommandType::multicastProbeReport: {
            // A report without a payload is dropped. Reports are keyed by display name, so a later
            // report under the same name replaces the earlier one.
            if (!message.payload) return;
            const StudentPeer* peer = findPeer(from);
            probeReports[peer != nullptr ? peer->name : std::string("學生")] = *message.payload;
            notifier.changed(SessionProperty::probeResults);
            return;
        }
        case CommandType::pong:
            return handlePong(message, from);
        default:
            return;
    }
}

// An absent role leaves the roster untouched. Declaring the relay role also marks the peer
// selected, and nothing here ever clears that selection.
void TeacherViewModel::applyDeclaredRole(const std::string& id, std::optional<PeerNodeRole> role) {
    if (!role) return;
    editRosterQuietly([&](auto&) {
        if (StudentPeer* peer = findPeer(id)) {
            peer->role = *role;
            if (*role == PeerNodeRole::relay) peer->isSelected = true;
        }
    });
}

void TeacherViewModel::handleHello(const CommandMessage& message, const std::string& from) {
    // The role comes from the structured register payload when it decodes. Otherwise it comes from
    // the role the message itself declares.
    const auto payload =
        RelayRegisterPayload::decode(message.payload, message.senderID, message.senderName);
    const std::optional<PeerNodeRole> role = payload ? payload->role : message.declaredRole();
    applyDeclaredRole(from, role);
    // A listen port of 0 counts as none, so a port recorded earlier stays in place.
    if (payload && payload->listenPort && *payload->listenPort != 0) {
        editRosterQuietly([&](auto&) {
            if (StudentPeer* peer = findPeer(from)) peer->listenPort = payload->listenPort;
        });
    }
    const std::string sender(teacherName);
    sendTo(from, CommandMessage::helloAck(PeerNodeRole::teacher, deviceID, sender, wall()));
    const StudentPeer* peer = findPeer(from);
    // The roster's role wins. The declared role is used only when the link has no roster entry.
    const bool isRelay =
        peer != nullptr ? peer->role == PeerNodeRole::relay : role == PeerNodeRole::relay;
    if (isRelay) {
        sendTo(from, CommandMessage::relayRegister(
                         RelayRegisterPayload(PeerNodeRole::teacher, deviceID, sender), deviceID,
                         sender, wall()));
    }
    // The peer is marked online before election and target resync, because both of them read the
    // roster.
    markPeerOnline(from, message.senderName);
    electAndAssignRelays();
    resyncBroadcastTargets();
    appendLog(std::string(isRelay ? "中繼節點" : "學生") + "上線: " + message.senderName + "（共 " +
              std::to_string(onlineCount()) + " 台在線）");
    // Only plain students get the automatic chime, and it waits autoChimeDelay on the main loop.
    if (env.autoChime && !isRelay) afterOnMain(autoChimeDelay, [this] { sendTestAudioChime(); });
}

void TeacherViewModel::handleHelloAck(const CommandMessage& message, const std::string& from) {
    applyDeclaredRole(from, message.declaredRole());
    std::optional<std::string> name;
    // An empty sender name is passed on as none, so markPeerOnline keeps the name already in the
    // roster.
    if (!message.senderName.empty()) name = message.senderName;
    markPeerOnline(from, name);
    electAndAssignRelays();
    resyncBroadcastTargets();
}

void TeacherViewModel::handleKeyframeRequest(const std::string& from) {
    // Requests count only during a broadcast and only from peers in the active streaming set. Each
    // peer gets at most one per 1.5 s of loop time, measured from its last accepted request.
    // Example: accepted at 10.0, ignored at 11.2, accepted at 11.6.
    if (!broadcasting || !activeStreamingIDs.count(from)) return;
    const double now = loopSeconds();
    if (auto it = lastPeerKeyframeRequestTime.find(from);
        it != lastPeerKeyframeRequestTime.end() && now - it->second < 1.5) {
        return;
    }
    lastPeerKeyframeRequestTime[from] = now;
    if (env.broadcaster != nullptr) env.broadcaster->requestCongestionKeyframe();
}

void TeacherViewModel::handleTelemetry(const CommandMessage& message, const std::string& from) {
    const auto telemetry =
        CommandMessage::decodeJSONPayload<RelayTelemetryPayload>(message.payload);
    if (!telemetry) return;
    // The newest telemetry replaces the previous one from the same peer.
    telemetries.insert_or_assign(from, *telemetry);
    notifier.changed(SessionProperty::relayTelemetries);
    editRosterQuietly([&](auto&) {
        if (StudentPeer* peer = findPeer(from)) peer->downstreamCount = telemetry->downstreamCount;
    });
    // Congestion is judged on this report's event count, and only then is the topology summary
    // redone.
    evaluateRelayTelemetryCongestion(from, *telemetry);
    refreshRelayTopologySummary();
}

void TeacherViewModel::handlePong(const CommandMessage& message, const std::string& from) {
    // roundTripMillis works from the pong's payload and the current reference time. A pong that
    // yields no value is dropped.
    const auto rtt = SessionRules::roundTripMillis(message.payload, wall().referenceNow());
    if (!rtt) return;
    // Latencies wait in pendingLatencies and are published in one batch. Relay evaluation below
    // still sees each round trip at once.
    pendingLatencies[from] = *rtt;
    scheduleLatencyFlush();
    evaluateRelayPongLatency(from, *rtt);
}

void TeacherViewModel::pingAll() {
    char payload[64];
    // The payload is the reference time in seconds with six decimals, e.g. "1234.500000".
    std::snprintf(payload, sizeof payload, "%.6f", wall().referenceNow());
    const CommandMessage ping = outgoing(CommandType::ping, std::string(payload));
    // Every open connection is pinged, whether or not its peer is selected.
    for (auto& [id, link] : connections) link->send(ping);
}

void TeacherViewModel::scheduleLatencyFlush() {
    // At most one flush is pending at a time. Pongs that arrive before it fires only add to
    // pendingLatencies.
    if (latencyFlushScheduled) return;
    latencyFlushScheduled = true;
    afterOnMain(latencyFlushDelay, [this] { flushLatencies(); });
}

void TeacherViewModel::flushLatencies() {
    latencyFlushScheduled = false;
    // Peers that did not answer in this batch keep their earlier value in measured.
    for (const auto& [id, ms] : pendingLatencies) measured[id] = ms;
    pendingLatencies.clear();
    notifier.changed(SessionProperty::latencies);
    // The history gets a new average only when at least one measurement exists. appendCapped
    // bounds it by latencyHistoryLimit.
    if (measured.empty()) return;
    SessionRules::appendCapped(history, static_cast<double>(averageLatency()),
                               SessionRules::latencyHistoryLimit);
    notifier.changed(SessionProperty::latencyHistory);
}

}  // namespace velmora
