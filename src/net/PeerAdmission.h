#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

namespace velmora {

/// @brief What a listener holds at most, and how it treats sources that keep failing.
///
/// A listener serves one classroom: the console (two connections for a moment while it
/// reconnects) and, for a relay, the students it forwards to (up to 50). 64 connections leave
/// room for all of them; beyond that, silent or idle connections would only lock the room out.
/// A console opens one connection at a time, so four handshakes in progress from one address
/// are plenty. A console with a mistyped PIN fails a handshake per reconnection: the first
/// three failures cost nothing, then every attempt waits twice as long as the one before,
/// from 1 s up to 60 s, which turns guessing a PIN into days of work. The delay stays shorter
/// than the room's patience: a console whose PIN has been corrected gets in within a minute.
struct PeerListenerLimits {
    std::size_t maxConnections = 64;
    std::size_t maxHandshakesPerSource = 4;
    /// A connection that sends nothing, and does not answer a ping sent after half of this,
    /// is closed. The console pings every 3 s: 30 s is ten pings missed.
    std::chrono::milliseconds idleTimeout{30'000};
    /// Failed handshakes from one address before its attempts are delayed.
    std::size_t failuresBeforeDelay = 3;
    std::chrono::milliseconds firstFailureDelay{1'000};
    std::chrono::milliseconds maxFailureDelay{60'000};
    /// Addresses whose failures are remembered; the one that failed longest ago goes first.
    std::size_t maxRememberedSources = 1024;
};

/// @brief The admission rules of a listener, without I/O: which accepted connection may stay,
/// which held one must go to make room, and which source must wait after failed handshakes.
/// Connections are known by increasing ids (so a smaller id is an older connection) and move
/// through three stages: handshaking, open (the handshake is done) and authenticated (a
/// control message passed the classroom checks).
///
/// When the listener is full the oldest connection that is not authenticated is dropped for a
/// newcomer; when every held connection is authenticated the newcomer is refused. A source
/// that keeps failing handshakes gets one attempt per delay; the others are refused until the
/// delay has passed. A successful handshake forgets the source's failures.
class PeerAdmission {
  public:
    using Id = std::uint64_t;
    using TimePoint = std::chrono::steady_clock::time_point;

    explicit PeerAdmission(PeerListenerLimits limits = {});

    struct Decision {
        bool admitted = false;
        /// A held connection to close to make room (admitted only).
        std::optional<Id> evict;
    };

    /// A connection from `source` has been accepted at `now`.
    Decision admit(Id id, const std::string& source, TimePoint now);
    /// Its WebSocket (and TLS) handshake has completed.
    void handshakeDone(Id id);
    /// A control message from it passed the classroom checks.
    void authenticated(Id id);
    /// It has ended. When that was a failed handshake the source's failures grow; the text of
    /// the diagnostic line is returned once they are repeated failures.
    std::optional<std::string> ended(Id id, TimePoint now);

    /// The wait after `failures` failed handshakes (zero before the first delayed one).
    std::chrono::milliseconds delayAfter(std::size_t failures) const;

    std::size_t held() const;

  private:
    enum class Stage { handshaking, open, authenticated };
    struct Held {
        std::string source;
        Stage stage = Stage::handshaking;
        bool evicted = false;  // closed by us: its end is no failure of the peer
    };
    struct Source {
        std::size_t failures = 0;
        TimePoint lastFailure;
        TimePoint notBefore;  // no attempt is admitted before this
    };

    std::optional<Id> oldestUnauthenticated() const;
    std::size_t handshakesFrom(const std::string& source) const;
    Source& remember(const std::string& source);

    const PeerListenerLimits limits;
    std::map<Id, Held> connections;  // oldest first
    std::unordered_map<std::string, Source> sources;
};

}  // namespace velmora
