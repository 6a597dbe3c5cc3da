/*
 * Holds the session's pure decision rules: reconnect backoff, relay election and student
 * assignment, command targets, latency averaging, round-trip parsing and the topology text. No
 * function keeps state, and each answer depends only on its arguments. The relay path runs from
 * relayCandidates to electRelays, then activeRelays, and on to assignRoundRobin and
 * commandTargets.
 */
#include "session/SessionRules.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

namespace velmora::SessionRules {

double reconnectDelay(int attempt) {
    // Attempts below 1 count as 1 and those above the maximum count as the maximum.
    const int n = std::clamp(attempt, 1, maxReconnectAttempt);
    // Delays are 1.8 to the power of attempt minus one, in seconds: attempt 1 gives 1, attempt 3
    // gives 3.24, attempt 5 gives about 10.5, and from attempt 6 on (18.9) the delay is capped at
    // 15.
    return std::min(std::pow(1.8, n - 1), 15.0);
}

int nextReconnectAttempt(int previous) {
    // Saturates at the maximum, so it never grows past the backoff cap.
    return std::min(previous + 1, maxReconnectAttempt);
}

std::vector<std::string> relayCandidates(const std::vector<StudentPeer>& peers,
                                         const std::map<std::string, bool>& connected) {
    std::vector<std::string> ids;
    for (const auto& peer : peers) {
        const auto it = connected.find(peer.id);
        // A peer missing from connected is left out; candidates keep the order of peers.
        if (peer.role == PeerNodeRole::relay && peer.isOnline && peer.isSelected &&
            it != connected.end() && it->second) {
            ids.push_back(peer.id);
        }
    }
    return ids;
}

std::vector<std::string> RelayRanks::list() const {
    // The order is primary, then secondary, then extras; a missing rank is skipped.
    std::vector<std::string> ids;
    if (primary) ids.push_back(*primary);
    if (secondary) ids.push_back(*secondary);
    ids.insert(ids.end(), extras.begin(), extras.end());
    return ids;
}

namespace {
bool contains(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}
}  // namespace

// Keeps ranks stable: for current {A, B} and candidates [C, B, D], A is gone so primary becomes C,
// B stays secondary and extras is [D].
RelayRanks electRelays(const RelayRanks& current, const std::vector<std::string>& candidates) {
    RelayRanks next;
    if (current.primary && contains(candidates, *current.primary)) {
        next.primary = current.primary;
    } else if (!candidates.empty()) {
        next.primary = candidates.front();
    }
    // A current secondary is kept only if it is still a candidate and differs from the new
    // primary; otherwise the first other candidate takes its place.
    if (current.secondary && current.secondary != next.primary &&
        contains(candidates, *current.secondary)) {
        next.secondary = current.secondary;
    } else {
        for (const auto& id : candidates) {
            if (id != next.primary) {
                next.secondary = id;
                break;
            }
        }
    }
    for (const auto& id : candidates) {
        // Checked before each push, so extras stop at maxRelays minus two and all ranks together
        // hold at most maxRelays.
        if (next.extras.size() == maxRelays - 2) break;
        if (id != next.primary && id != next.secondary) next.extras.push_back(id);
    }
    return next;
}

std::vector<std::string> activeRelays(const RelayRanks& ranks,
                                      const std::vector<std::string>& candidates) {
    std::vector<std::string> ids;
    for (const auto& id : ranks.list()) {
        // Keeps rank order but drops ids that are no longer candidates and any repeats.
        if (contains(candidates, id) && !contains(ids, id)) ids.push_back(id);
    }
    return ids;
}

std::map<std::string, std::vector<std::string>> assignRoundRobin(
    const std::vector<std::string>& relays, const std::vector<std::string>& students) {
    std::map<std::string, std::vector<std::string>> lists;
    // Creates an empty list for each relay, so a relay with no students still appears in the map.
    for (const auto& relay : relays) lists[relay];
    // With no relays the map is empty and the students go unassigned.
    if (relays.empty()) return lists;
    for (std::size_t k = 0; k < students.size(); ++k)
        lists[relays[k % relays.size()]].push_back(students[k]);
    return lists;
}

std::vector<std::string> commandTargets(const std::vector<StudentPeer>& peers,
                                        const std::vector<std::string>& activeRelayIDs) {
    std::vector<std::string> targets;
    // Without relays every selected peer is a target, whatever its role or online state.
    if (activeRelayIDs.empty()) {
        for (const auto& peer : peers) {
            if (peer.isSelected) targets.push_back(peer.id);
        }
        return targets;
    }
    // Active relays come first, followed by selected online students that no active relay serves.
    targets = activeRelayIDs;
    for (const auto& peer : peers) {
        const bool servedByRelay =
            peer.assignedRelayID && contains(activeRelayIDs, *peer.assignedRelayID);
        if (peer.role == PeerNodeRole::student && peer.isSelected && peer.isOnline &&
            !servedByRelay) {
            targets.push_back(peer.id);
        }
    }
    return targets;
}

int averageLatency(const std::map<std::string, int>& latencies) {
    if (latencies.empty()) return 0;
    long long sum = 0;
    for (const auto& [id, ms] : latencies) sum += ms;
    // Integer division truncates, e.g. {10, 15} gives 12, and a negative average becomes 0.
    return static_cast<int>(std::max(0LL, sum / static_cast<long long>(latencies.size())));
}

std::optional<int> roundTripMillis(const std::optional<std::string>& payload, double now) {
    if (!payload) return std::nullopt;
    double sent = 0;
    const char* begin = payload->data();
    const char* end = begin + payload->size();
    // The payload must be the whole sender timestamp in seconds; trailing text, a parse error or a
    // non-finite value gives none.
    const auto [stop, error] = std::from_chars(begin, end, sent);
    if (error != std::errc{} || stop != end || !std::isfinite(sent)) return std::nullopt;
    const double millis = (now - sent) * 1000.0;
    // Zero, negative and NaN differences all become 0, e.g. sent 100.25 and now 100.5 give 250 ms.
    if (!(millis > 0)) return 0;
    // Capped at 2e9 so the conversion stays within int.
    return static_cast<int>(std::min(millis, 2.0e9));
}

std::string topologySummary(std::size_t onlineStudents, std::size_t activeRelayCount,
                            bool secondaryRelayLowered) {
    const std::string s = std::to_string(onlineStudents);
    // No active relays gives the direct-broadcast text with the student count.
    if (activeRelayCount == 0) return "直接廣播模式（" + s + " 台學生）";
    const std::string r = std::to_string(activeRelayCount);
    // The lowered variant adds the R1:1080p / R2:720p labels between the relay and student counts.
    if (secondaryRelayLowered)
        return "1 → " + r + " 中繼（R1:1080p / R2:720p 降規）→ " + s + " 學生";
    return "1 → " + r + " 中繼 → " + s + " 學生";
}

}  // namespace velmora::SessionRules
