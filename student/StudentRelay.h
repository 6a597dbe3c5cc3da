#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "DecodeGate.h"
#include "StudentStats.h"
#include "net/PeerTransport.h"
#include "platform/Bytes.h"
#include "platform/EventLoop.h"
#include "protocol/CommandMessage.h"
#include "protocol/RelayPayloads.h"

namespace velmora {

class PeerConnection;

/// @brief The relay role of a reference student: it serves the students the console assigns to
/// it, as the console would. For each target of `relayAssign` it opens a connection as a
/// teacher-side client (the classroom's PIN and TLS parameters), greets it, and forwards to it
/// the stream it receives: each tier packet as a "VLFR" wire frame (a student starts with a key
/// frame: deltas wait until one has gone to it) and every sound packet; `streamStart` and
/// `streamStop` are passed on. A key-frame request from a downstream student, or from the send
/// limits of a downstream link, goes up to the console (at most once per 1.5 s). Every second it
/// reports `relayTelemetry` upstream; its congestion count is the number of video frames the send
/// limits of its downstream links dropped. `relayDegrade` records the tier it is told.
///
/// assign/degrade/control run on the main queue; forward* on any thread.
class StudentRelay : public std::enable_shared_from_this<StudentRelay> {
  public:
    struct Upstream {
        /// Sends a message to the console (every connected console).
        std::function<void(const CommandMessage&)> send;
        /// Whether a console is connected.
        std::function<bool()> connected;
    };

    StudentRelay(std::string id, std::string name, PeerTransportParameters parameters,
                 EventLoop& mainQueue, Upstream upstream);
    ~StudentRelay();
    StudentRelay(const StudentRelay&) = delete;
    StudentRelay& operator=(const StudentRelay&) = delete;

    /// Starts the telemetry reports.
    void start();
    /// Closes every downstream link and stops reporting.
    void shutdown();

    void assign(const RelayAssignPayload& payload);
    void degrade(const RelayDegradePayload& payload);
    /// A control message from the console that downstream students get too.
    void control(const CommandMessage& message);

    /// A whole "VLT2" tier packet from the console.
    void forwardTierPacket(ByteSpan packet);
    /// A whole "VLS2" sound packet from the console.
    void forwardSound(const Bytes& packet);

    /// Asks the console for a key frame, unless one was asked for in the last 1.5 s.
    void requestKeyframeUpstream();

    RelayStatus status() const;
    /// The report it sends every second.
    RelayTelemetryPayload telemetry() const;

  private:
    struct Link;

    void openLink(const std::string& key, const RelayDownstreamTarget& target);
    void linkReady(const std::string& key, std::uint64_t serial);
    void linkLost(const std::string& key, std::uint64_t serial);
    void sendTelemetry();
    std::vector<std::shared_ptr<Link>> liveLinks() const;

    const std::string id;
    const std::string name;
    const PeerTransportParameters parameters;
    EventLoop& mainQueue;
    const Upstream upstream;

    mutable std::mutex mutex;
    std::map<std::string, std::shared_ptr<Link>> links;  // by target key; guarded by mutex
    std::uint64_t nextSerial = 1;
    RelayStatus counters;                   // guarded by mutex
    std::uint64_t retiredDrops = 0;         // send-limit drops of closed links
    std::optional<std::uint8_t> lastTier;   // of the last forwarded packet
    std::optional<std::string> streamMode;  // while the console streams
    KeyframeRequestThrottle keyframeThrottle;
    std::optional<EventLoop::TimerId> telemetryTimer;
    bool stopped = false;
};

}  // namespace velmora
