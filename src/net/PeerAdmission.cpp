/*
 * Tracks a listener's connections and the sources that failed handshakes. `admit` refuses a source
 * still inside its delay or over its handshake limit and, when full, marks the oldest
 * unauthenticated connection evicted. `handshakeDone` and `authenticated` move a connection
 * forward one stage. `ended` removes it and counts a failure only for a handshake that did not
 * finish and was not evicted. Connections sit in an id-ordered map, so the first match found there
 * is the oldest.
 */
#include "net/PeerAdmission.h"

#include <algorithm>
#include <cstdio>

namespace velmora {

PeerAdmission::PeerAdmission(PeerListenerLimits limits) : limits(limits) {}

PeerAdmission::Decision PeerAdmission::admit(Id id, const std::string& source, TimePoint now) {
    const auto known = sources.find(source);
    // An empty Decision means refused; a source still inside its delay is turned away before
    // anything else is checked.
    if (known != sources.end() && now < known->second.notBefore) return {};
    if (handshakesFrom(source) >= limits.maxHandshakesPerSource) return {};
    Decision decision{true, std::nullopt};
    if (held() >= limits.maxConnections) {
        decision.evict = oldestUnauthenticated();
        if (!decision.evict) return {};
        // The evicted entry stays until `ended` is called for it, but it no longer counts towards
        // `held()` or `handshakesFrom`, and its end is not a failure.
        connections[*decision.evict].evicted = true;
    }
    // A source that keeps failing gets this one attempt; the next waits for the delay.
    if (known != sources.end() && known->second.failures >= limits.failuresBeforeDelay) {
        // With the defaults, a source at 3 failures whose delay has passed is let in, and its next
        // attempt must wait `delayAfter(3)`, which is 1 s.
        known->second.notBefore = now + delayAfter(known->second.failures);
    }
    connections[id] = Held{source};
    return decision;
}

void PeerAdmission::handshakeDone(Id id) {
    const auto it = connections.find(id);
    if (it == connections.end() || it->second.stage != Stage::handshaking) return;
    it->second.stage = Stage::open;
    // A completed handshake forgets the source's failures and any pending delay.
    sources.erase(it->second.source);
}

void PeerAdmission::authenticated(Id id) {
    const auto it = connections.find(id);
    if (it != connections.end() && it->second.stage == Stage::open) {
        it->second.stage = Stage::authenticated;
    }
}

std::optional<std::string> PeerAdmission::ended(Id id, TimePoint now) {
    const auto it = connections.find(id);
    if (it == connections.end()) return std::nullopt;
    const Held gone = std::move(it->second);
    connections.erase(it);
    if (gone.stage != Stage::handshaking || gone.evicted) return std::nullopt;
    Source& record = remember(gone.source);
    ++record.failures;
    record.lastFailure = now;
    // With the defaults, the third failure is the first to return text, naming a 1.0-second delay.
    if (record.failures < limits.failuresBeforeDelay) return std::nullopt;
    const auto delay = delayAfter(record.failures);
    record.notBefore = now + delay;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(delay.count()) / 1000.0);
    return "PeerListener 來源 " + gone.source + " 握手連續失敗 " + std::to_string(record.failures) +
           " 次, " + seconds + " 秒內不接受其連線";
}

std::chrono::milliseconds PeerAdmission::delayAfter(std::size_t failures) const {
    if (failures < limits.failuresBeforeDelay) return std::chrono::milliseconds(0);
    // Capping at 30 keeps the shift from overflowing. Failures 3, 4, 5 … give 1, 2, 4 … s, and 9
    // failures would give 64 s, capped to 60 s.
    const std::size_t doublings = std::min<std::size_t>(failures - limits.failuresBeforeDelay, 30);
    const auto delay = limits.firstFailureDelay * (std::int64_t{1} << doublings);
    return std::min(delay, limits.maxFailureDelay);
}

std::size_t PeerAdmission::held() const {
    return static_cast<std::size_t>(
        std::count_if(connections.begin(), connections.end(),
                      [](const auto& entry) { return !entry.second.evicted; }));
}

std::optional<PeerAdmission::Id> PeerAdmission::oldestUnauthenticated() const {
    for (const auto& [id, entry] : connections) {
        if (!entry.evicted && entry.stage != Stage::authenticated) return id;
    }
    return std::nullopt;
}

std::size_t PeerAdmission::handshakesFrom(const std::string& source) const {
    return static_cast<std::size_t>(
        std::count_if(connections.begin(), connections.end(), [&](const auto& entry) {
            return !entry.second.evicted && entry.second.stage == Stage::handshaking &&
                   entry.second.source == source;
        }));
}

PeerAdmission::Source& PeerAdmission::remember(const std::string& source) {
    if (auto it = sources.find(source); it != sources.end()) return it->second;
    // When full, the source whose last failure is oldest is forgotten to make room.
    if (sources.size() >= limits.maxRememberedSources) {
        const auto oldest =
            std::min_element(sources.begin(), sources.end(), [](const auto& a, const auto& b) {
                return a.second.lastFailure < b.second.lastFailure;
            });
        sources.erase(oldest);
    }
    return sources[source];
}

}  // namespace velmora
