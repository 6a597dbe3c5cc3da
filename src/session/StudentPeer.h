#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "net/PeerEndpoint.h"
#include "protocol/PeerNodeRole.h"
#include "protocol/StreamTier.h"

namespace velmora {

/// @brief One student machine in the console's roster. The id is the console's own (a UUID
/// made when the machine is first added), not the student's node id.
struct StudentPeer {
    std::string id;
    std::string name;
    PeerEndpoint endpoint;
    bool isSelected = false;
    bool isOnline = false;
    PeerNodeRole role = PeerNodeRole::student;
    /// Where relays reach the student: its address (no interface scope) and control port.
    std::optional<std::string> hostAddress;
    std::optional<std::uint16_t> listenPort;
    /// The relay that serves this student; none when it is served directly.
    std::optional<std::string> assignedRelayID;
    /// For a relay: the students it reports in its telemetry.
    std::int64_t downstreamCount = 0;
    StreamTier activeTier = StreamTier::primary;

    bool operator==(const StudentPeer&) const = default;
};

}  // namespace velmora
