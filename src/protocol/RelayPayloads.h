#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/WallClock.h"
#include "protocol/PeerNodeRole.h"
#include "protocol/StreamTier.h"

namespace velmora {

// The structured payloads of the relay commands. Each travels as JSON text in the envelope's
// payload: every field is a key of its own name, absent optionals are left out (and read back
// from a missing key or null), integers are JSON numbers, a StreamTier is the number 0 or 1 and
// a PeerNodeRole its raw value. Each type has:
//   toJSON()   compact JSON, fields in declaration order; none when a string is not UTF-8;
//   fromJSON() the strict reader: exact key types, required keys present, extra keys ignored,
//              numbers out of the field's range refused; none on any failure, never throws.

/// @brief Sent by a node that joins as relay, or that announces its role.
struct RelayRegisterPayload {
    RelayRegisterPayload(PeerNodeRole role, std::string nodeID, std::string nodeName,
                         std::optional<std::uint16_t> listenPort = std::nullopt,
                         std::optional<std::int64_t> relaySlot = std::nullopt,
                         std::optional<bool> supportsDualDisplay = std::nullopt)
        : role(role)
        , nodeID(std::move(nodeID))
        , nodeName(std::move(nodeName))
        , listenPort(listenPort)
        , relaySlot(relaySlot)
        , supportsDualDisplay(supportsDualDisplay) {}

    PeerNodeRole role;
    std::string nodeID;
    std::string nodeName;
    std::optional<std::uint16_t> listenPort;  // TCP port for downstream connections
    std::optional<std::int64_t> relaySlot;
    std::optional<bool> supportsDualDisplay;

    bool operator==(const RelayRegisterPayload&) const = default;

    std::optional<std::string> toJSON() const;
    static std::optional<RelayRegisterPayload> fromJSON(std::string_view json);

    /// Tolerant reader: the trimmed payload as JSON, or else a bare role word in any letter case
    /// ("  RELAY ") with the envelope's sender ID and name as node ID and name. An absent or
    /// blank payload, or anything else, gives none.
    static std::optional<RelayRegisterPayload> decode(const std::optional<std::string>& payload,
                                                      std::string_view fallbackSenderID,
                                                      std::string_view fallbackSenderName);
};

/// @brief One student that a relay is to serve.
struct RelayDownstreamTarget {
    RelayDownstreamTarget(std::string peerID, std::string peerName,
                          std::optional<std::string> host = std::nullopt,
                          std::optional<std::uint16_t> port = std::nullopt)
        : peerID(std::move(peerID))
        , peerName(std::move(peerName))
        , host(std::move(host))
        , port(port) {}

    std::string peerID;
    std::string peerName;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;  // its control port

    bool operator==(const RelayDownstreamTarget&) const = default;

    std::optional<std::string> toJSON() const;
    static std::optional<RelayDownstreamTarget> fromJSON(std::string_view json);
};

/// @brief Console to relay: the students it serves, in order. Slots count from 1.
struct RelayAssignPayload {
    RelayAssignPayload(std::string relayID, std::int64_t relaySlot,
                       std::vector<RelayDownstreamTarget> targets, bool replaceExisting)
        : relayID(std::move(relayID))
        , relaySlot(relaySlot)
        , targets(std::move(targets))
        , replaceExisting(replaceExisting) {}

    std::string relayID;
    std::int64_t relaySlot;
    std::vector<RelayDownstreamTarget> targets;
    bool replaceExisting;  // the console always sends true: the list replaces the previous one

    bool operator==(const RelayAssignPayload&) const = default;

    std::optional<std::string> toJSON() const;
    static std::optional<RelayAssignPayload> fromJSON(std::string_view json);
};

/// @brief Relay to console: cumulative forwarding counters; the console derives rates from
/// successive reports.
struct RelayTelemetryPayload {
    /// Without timestampMs the report is stamped with the clock's current time.
    RelayTelemetryPayload(std::string relayID, std::optional<std::int64_t> relaySlot,
                          bool upstreamConnected, std::int64_t downstreamCount,
                          std::uint64_t forwardedVideoFrames, std::uint64_t forwardedAudioPackets,
                          std::uint64_t controlMessagesForwarded, std::uint64_t droppedVideoFrames,
                          std::uint64_t cachedIDRsServed, std::uint64_t congestedEvents,
                          std::optional<std::uint64_t> timestampMs = std::nullopt,
                          const WallClock& clock = WallClock::system())
        : relayID(std::move(relayID))
        , relaySlot(relaySlot)
        , upstreamConnected(upstreamConnected)
        , downstreamCount(downstreamCount)
        , forwardedVideoFrames(forwardedVideoFrames)
        , forwardedAudioPackets(forwardedAudioPackets)
        , controlMessagesForwarded(controlMessagesForwarded)
        , droppedVideoFrames(droppedVideoFrames)
        , cachedIDRsServed(cachedIDRsServed)
        , congestedEvents(congestedEvents)
        , timestampMs(timestampMs ? *timestampMs : clock.unixMillis()) {}

    std::string relayID;
    std::optional<std::int64_t> relaySlot;
    bool upstreamConnected;
    std::int64_t downstreamCount;
    std::uint64_t forwardedVideoFrames;
    std::uint64_t forwardedAudioPackets;
    std::uint64_t controlMessagesForwarded;
    std::uint64_t droppedVideoFrames;
    std::uint64_t cachedIDRsServed;
    std::uint64_t congestedEvents;
    std::uint64_t timestampMs;  // Unix time in milliseconds

    bool operator==(const RelayTelemetryPayload&) const = default;

    std::optional<std::string> toJSON() const;
    static std::optional<RelayTelemetryPayload> fromJSON(std::string_view json);
};

/// @brief Console to relay: switch a downstream peer (or, without targetPeerID, all of them)
/// to another stream tier.
struct RelayDegradePayload {
    // A separate one-argument form: GCC 12 at -O2 warns about moving the defaulted empty
    // optionals of the general form (a false maybe-uninitialized).
    explicit RelayDegradePayload(StreamTier targetTier) : targetTier(targetTier) {}
    explicit RelayDegradePayload(StreamTier targetTier, std::optional<std::string> targetPeerID,
                                 std::optional<std::string> reason = std::nullopt)
        : targetTier(targetTier)
        , targetPeerID(std::move(targetPeerID))
        , reason(std::move(reason)) {}

    StreamTier targetTier;
    std::optional<std::string> targetPeerID;
    std::optional<std::string> reason;  // a short machine-readable cause

    bool operator==(const RelayDegradePayload&) const = default;

    std::optional<std::string> toJSON() const;
    static std::optional<RelayDegradePayload> fromJSON(std::string_view json);

    /// Tolerant reader: the trimmed payload as JSON, or else a tier word ("1", "Secondary")
    /// with no peer and no reason. Matches the label the envelope's builder falls back to.
    static std::optional<RelayDegradePayload> decode(const std::optional<std::string>& payload);
};

}  // namespace velmora
