// Relay election, assignment, tiers and the topology summary.
#include <algorithm>

#include "session/TeacherViewModel.h"

namespace velmora {

// Any id with an entry in connections counts as connected, whatever its link's state.
std::vector<std::string> TeacherViewModel::relayCandidateIDs() const {
    std::map<std::string, bool> connected;
    for (const auto& [id, link] : connections) connected[id] = true;
    return SessionRules::relayCandidates(roster, connected);
}

void TeacherViewModel::electAndAssignRelays() {
    const auto candidates = relayCandidateIDs();
    // ranks is replaced and announced only when the election result differs from it.
    const auto elected = SessionRules::electRelays(ranks, candidates);
    if (!(elected == ranks)) {
        ranks = elected;
        notifier.changed(SessionProperty::relays);
    }
    if (ranks.primary) {
        const StudentPeer* first = findPeer(*ranks.primary);
        // The primary relay is pulled back to the primary tier and told so on every election in
        // which it is found lowered.
        if (first != nullptr && first->activeTier != StreamTier::primary) {
            const std::string id = *ranks.primary;
            // The lookup is non-null because `first` was just found under the same id.
            editRosterQuietly([&](auto&) { findPeer(id)->activeTier = StreamTier::primary; });
            sendTo(id, CommandMessage::relayDegrade(
                           RelayDegradePayload(StreamTier::primary, std::nullopt,
                                               std::string("primary-protection")),
                           deviceID, std::string(teacherName), wall()));
        }
    }
    const auto relays = ranks.list();
    if (relays.empty()) {
        // With no relays, student-role peers lose their relay assignment.
        editRosterQuietly([&](auto& peers) {
            for (auto& peer : peers) {
                if (peer.role == PeerNodeRole::student) peer.assignedRelayID.reset();
            }
        });
        refreshRelayTopologySummary();
        return;
    }
    sendAssignments(relays);
    refreshRelayTopologySummary();
}

void TeacherViewModel::sendAssignments(const std::vector<std::string>& relays) {
    std::vector<std::string> students;
    // Only selected, online students are distributed; relay peers are never assigned to one
    // another.
    for (const auto& peer : roster) {
        if (peer.role == PeerNodeRole::student && peer.isSelected && peer.isOnline)
            students.push_back(peer.id);
    }
    const auto lists = SessionRules::assignRoundRobin(relays, students);
    std::map<std::string, std::vector<RelayDownstreamTarget>> targets;
    editRosterQuietly([&](auto&) {
        for (const auto& [relay, ids] : lists) {
            for (const auto& id : ids) {
                StudentPeer* peer = findPeer(id);
                // Each id comes from the roster walk above, so the lookup finds it.
                peer->assignedRelayID = relay;
                targets[relay].emplace_back(peer->id, peer->name, peer->hostAddress,
                                            peer->listenPort);
            }
        }
    });
    for (std::size_t i = 0; i < relays.size(); ++i) {
        const std::string& relay = relays[i];
        // Ranks start at 1 in the order of `relays`. A payload equal to the last one sent to that
        // relay is skipped. handleConnectionLost erases that record, so a reconnected relay is
        // sent its assignment again.
        RelayAssignPayload payload(relay, static_cast<std::int64_t>(i + 1), targets[relay], true);
        auto sent = lastSentRelayAssignments.find(relay);
        if (sent != lastSentRelayAssignments.end() && sent->second == payload) continue;
        lastSentRelayAssignments.insert_or_assign(relay, payload);
        sendTo(relay,
               CommandMessage::relayAssign(payload, deviceID, std::string(teacherName), wall()));
    }
}

namespace {
bool isRelayPeer(const StudentPeer* peer) {
    return peer != nullptr && peer->role == PeerNodeRole::relay;
}
}  // namespace

void TeacherViewModel::evaluateRelayTelemetryCongestion(const std::string& id,
                                                        const RelayTelemetryPayload& telemetry) {
    const auto previousIt = prevRelayCongestionCount.find(id);
    // The first report from a relay has no earlier count and is compared with itself, giving a
    // delta of 0.
    const std::uint64_t previous = previousIt != prevRelayCongestionCount.end()
                                       ? previousIt->second
                                       : telemetry.congestedEvents;
    prevRelayCongestionCount[id] = telemetry.congestedEvents;
    const StudentPeer* peer = findPeer(id);
    // Counts update for every peer, but tiers change here only for the secondary-ranked relay
    // during a broadcast.
    if (!broadcasting || ranks.secondary != id || !isRelayPeer(peer)) return;
    const std::uint64_t delta =
        telemetry.congestedEvents > previous ? telemetry.congestedEvents - previous : 0;
    std::optional<int> rtt;
    if (auto it = measured.find(id); it != measured.end()) rtt = it->second;
    // It degrades on two or more new events, or on one event with a measured RTT above 100 ms.
    // Recovery needs no new events, an RTT absent or under 80 ms, and a clean streak above 3, i.e.
    // the fourth clean report. At least 8 s must also have passed since the last degrade.
    if (delta > 1 || (delta == 1 && rtt && *rtt > 100)) {
        relayCleanStreak[id] = 0;
        if (peer->activeTier == StreamTier::primary)
            setRelayTier(StreamTier::secondary, id, "relay-congestion+" + std::to_string(delta));
    } else if (peer->activeTier == StreamTier::secondary && delta == 0 && (!rtt || *rtt < 80)) {
        const int streak = ++relayCleanStreak[id];
        const auto degraded = relayLastDegradedAt.find(id);
        const bool longEnough =
            degraded == relayLastDegradedAt.end() || loopSeconds() - degraded->second >= 8.0;
        if (streak > 3 && longEnough) setRelayTier(StreamTier::primary, id, "telemetry-recovered");
    } else if (delta >= 1) {
        relayCleanStreak[id] = 0;
    }
}

void TeacherViewModel::evaluateRelayPongLatency(const std::string& id, int rttMs) {
    const StudentPeer* peer = findPeer(id);
    if (!broadcasting || ranks.secondary != id || !isRelayPeer(peer)) return;
    // An RTT of 150 ms or less resets the streak. Three higher RTTs in a row degrade the relay:
    // pongs at 160, 200 and 170 ms trigger on the third.
    if (rttMs <= 150) {
        relayHighLatencyStreak[id] = 0;
        return;
    }
    if (++relayHighLatencyStreak[id] >= 3 && peer->activeTier == StreamTier::primary) {
        relayHighLatencyStreak[id] = 0;
        setRelayTier(StreamTier::secondary, id, "high-rtt-" + std::to_string(rttMs) + "ms");
    }
}

void TeacherViewModel::handleRelayUplinkCongestion(const std::string& id) {
    const StudentPeer* peer = findPeer(id);
    if (!broadcasting || ranks.secondary != id || !isRelayPeer(peer) ||
        peer->activeTier != StreamTier::primary) {
        return;
    }
    const double now = loopSeconds();
    auto& hits = relayUplinkCongestionHits[id];
    // Hits older than 6 s are dropped, so two congestion signals within 6 s degrade the relay.
    hits.erase(std::remove_if(hits.begin(), hits.end(), [&](double t) { return now - t > 6.0; }),
               hits.end());
    hits.push_back(now);
    if (hits.size() >= 2) {
        hits.clear();
        setRelayTier(StreamTier::secondary, id, "uplink-backpressure");
    }
}

void TeacherViewModel::setRelayTier(StreamTier tier, const std::string& id,
                                    const std::string& reason) {
    // The primary relay is never lowered; the request is logged and dropped.
    if (ranks.primary == id && tier == StreamTier::secondary) {
        appendLog("🛡️ Primary Relay 1 受保護，維持 ≥1080p（忽略降規：" + reason +
                  "）");
        return;
    }
    StudentPeer* peer = findPeer(id);
    // Non-relays and unchanged tiers return here, so repeated requests send nothing more.
    if (!isRelayPeer(peer) || peer->activeTier == tier) return;
    editRosterQuietly([&](auto&) { peer->activeTier = tier; });
    // A tier change in either direction restarts the clean-report streak.
    relayCleanStreak[id] = 0;
    if (tier == StreamTier::secondary) {
        relayLastDegradedAt[id] = loopSeconds();
        appendLog("⚠️ 次通道 " + peer->name + " 觸發 Tier-2 降規至 720p（" + reason +
                  "），主通道維持 ≥1080p");
    } else {
        appendLog("✅ 次通道 " + peer->name + " 頻寬恢復，回升至 Primary ≥1080p（" + reason + "）");
    }
    sendTo(id, CommandMessage::relayDegrade(RelayDegradePayload(tier, std::nullopt, reason),
                                            deviceID, std::string(teacherName), wall()));
    if (broadcasting) {
        // The relay moves between the tier lists; its new stream needs a picture soon.
        refreshRouterSnapshot();
        if (tier == StreamTier::secondary) {
            requestSecondaryKeyframeTwice();
        } else if (env.broadcaster != nullptr) {
            env.broadcaster->requestKeyframe();
        }
    }
    refreshRelayTopologySummary();
}

void TeacherViewModel::refreshRelayTopologySummary() {
    std::size_t students = 0;
    for (const auto& peer : roster) {
        if (peer.isOnline && peer.role == PeerNodeRole::student) ++students;
    }
    const auto relays = activeRelayIDs();
    bool lowered = false;
    if (ranks.secondary) {
        const StudentPeer* second = findPeer(*ranks.secondary);
        lowered = second != nullptr && second->activeTier == StreamTier::secondary;
    }
    std::string summary = SessionRules::topologySummary(students, relays.size(), lowered);
    // Listeners hear of the summary only when its text changes.
    if (summary == topologySummary) return;
    topologySummary = std::move(summary);
    notifier.changed(SessionProperty::relays);
}

}  // namespace velmora
