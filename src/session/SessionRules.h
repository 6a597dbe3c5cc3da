#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "session/StudentPeer.h"

namespace velmora {

/// @brief The session's pure decisions, kept apart from its state so they can be tested with
/// tables: the reconnection delay, relay election and assignment, command targets, latency
/// averages and the capped lists.
namespace SessionRules {

/// The most relays the room uses, and the most entries of the activity log and the history.
inline constexpr std::size_t maxRelays = 4;
inline constexpr std::size_t logLimit = 200;
inline constexpr std::size_t latencyHistoryLimit = 30;
inline constexpr int maxReconnectAttempt = 12;

/// Delay before reconnection attempt n (from 1): 1.8^(n − 1) s, at most 15 s.
double reconnectDelay(int attempt);
/// The attempt after `previous`, counted to at most 12.
int nextReconnectAttempt(int previous);

/// Peers that can serve as relays: role relay, online, selected and connected, in roster order.
std::vector<std::string> relayCandidates(const std::vector<StudentPeer>& peers,
                                         const std::map<std::string, bool>& connected);

struct RelayRanks {
    std::optional<std::string> primary;
    std::optional<std::string> secondary;
    std::vector<std::string> extras;  // at most two

    /// Relay 1, relay 2, then the extras: the slots are positions counted from 1.
    std::vector<std::string> list() const;
    bool operator==(const RelayRanks&) const = default;
};

/// Relays 1 and 2 keep their rank while they stay candidates; the first suitable candidates
/// fill empty ranks; the extras are the next two candidates in roster order.
RelayRanks electRelays(const RelayRanks& current, const std::vector<std::string>& candidates);

/// The active relays: relay 1, relay 2 and the extras, without repetitions, keeping only
/// current candidates.
std::vector<std::string> activeRelays(const RelayRanks& ranks,
                                      const std::vector<std::string>& candidates);

/// Round-robin: the k-th student (from 0) goes to relays[k mod |relays|]. Returns, per relay,
/// the ids of its students in order.
std::map<std::string, std::vector<std::string>> assignRoundRobin(
    const std::vector<std::string>& relays, const std::vector<std::string>& students);

/// Who receives a room command when no explicit list is given: the active relays and the
/// selected online students no active relay serves; without relays the selected peers.
std::vector<std::string> commandTargets(const std::vector<StudentPeer>& peers,
                                        const std::vector<std::string>& activeRelayIDs);

/// Integer mean, 0 for none, never below 0.
int averageLatency(const std::map<std::string, int>& latencies);
/// Round trip in ms from a pong's payload (seconds since the reference date) and now; none
/// when the payload is no number; 0 when it lies in the future.
std::optional<int> roundTripMillis(const std::optional<std::string>& payload, double now);

/// Appends and drops the oldest entries beyond `limit`.
template <class T>
void appendCapped(std::deque<T>& list, T value, std::size_t limit) {
    list.push_back(std::move(value));
    while (list.size() > limit) list.pop_front();
}

/// "直接廣播模式（S 台學生）" or the relay line, with relay 2's lowered tier when it is.
std::string topologySummary(std::size_t onlineStudents, std::size_t activeRelayCount,
                            bool secondaryRelayLowered);

}  // namespace SessionRules

}  // namespace velmora
