#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "LibavDecoders.h"
#include "SoundJitterBuffer.h"
#include "StudentMulticast.h"
#include "StudentStats.h"
#include "net/PeerAdmission.h"
#include "net/PeerTransport.h"
#include "platform/EventLoop.h"
#include "protocol/CommandMessage.h"
#include "protocol/PeerNodeRole.h"

namespace velmora {

/// @brief How a reference student runs.
struct StudentConfig {
    std::string bindAddress = "::";
    std::uint16_t port = 4477;  // 0: any free port (tests)
    PeerNodeRole role = PeerNodeRole::student;
    std::string id;    // empty: a random one
    std::string name;  // empty: the host name
    /// ws or wss-PSK, as the console decides it: PeerTransport::webSocketParameters() under
    /// the same classroom arguments.
    PeerTransportParameters parameters;
    /// What the listener holds at most, the idle timeout and the delays after failed
    /// handshakes.
    PeerListenerLimits listenerLimits;
    /// Local address whose interface joins the multicast group; none: the transport's choice.
    std::optional<std::string> multicastInterface;
    MulticastPorts multicastPorts;
    /// Decode every received frame and sound packet; false: only count them (benchmarks).
    bool decode = true;
    /// Sees every decoded picture, on a decoding thread (the --view window).
    std::function<void(const av::PictureView&)> onPicture;
    /// Sees every decoded sound block, on a decoding thread (the --view player).
    std::function<void(SoundBlock)> onSound;
    /// Sees every accepted control message after the student has counted it, on the main
    /// queue (the --view window's cover and notices).
    std::function<void(const CommandMessage&)> onCommand;
};

namespace reference {

/// @brief The reference student peer: listens for the console, answers its greeting and
/// pings, counts and time-stamps every control message and media packet it receives, and
/// decodes the video and sound (StudentDecoding), asking for a key frame when it cannot.
/// It obeys nothing: a lock, a wipe or a password is only counted (a password is never kept).
/// Told `streamStart` "multicast", it joins the stream group until "unicast", `streamStop` or
/// the loss of its last console, and counts what arrives there in the same counters; it
/// answers the throughput probe with `multicastProbeReport` messages. In the relay role it
/// also registers with `relayRegister` after its greeting and serves the students that
/// `relayAssign` gives it (StudentRelay).
///
/// Its logic runs on the given main queue; received media is counted on the connections'
/// delivery strands. Control messages reach it only after the classroom checks (a forged tag,
/// or an unauthenticated high-risk command, is refused by the connection's decoder).
class StudentPeer {
  public:
    StudentPeer(StudentConfig config, EventLoop& mainQueue);
    ~StudentPeer();
    StudentPeer(const StudentPeer&) = delete;
    StudentPeer& operator=(const StudentPeer&) = delete;

    /// Starts listening. False (with the reason in `error`) when the port cannot be bound.
    bool start(std::string* error = nullptr);
    /// Stops listening and closes every connection. Call it on the main queue, or when
    /// nothing else uses the peer.
    void stop();

    std::uint16_t listenPort() const;
    const StudentConfig& config() const;

    /// Everything counted so far, with the student's identity. Any thread.
    StudentStatus status() const;
    /// The latest control messages, oldest first (at most StudentStats::recentCommandLimit).
    std::vector<ReceivedCommand> receivedCommands() const;

    /// Sends a message to every connected console (a requestKeyframe, a report). Any thread.
    void sendToConsoles(const CommandMessage& message);
    /// Sends any bytes as one binary message to every connected console, through the audio
    /// queue (in order, up to 64 waiting): tests of the console's receive path.
    void sendRawToConsoles(Bytes message);
    /// Drops every connection at once, as a student that crashes would. Any thread.
    void dropConnections();
    /// Test hook (after start): the multicast stream receivers drop each datagram for which
    /// this is true.
    void setMulticastDropFilterForTesting(std::function<bool(ByteSpan)> filter);

  private:
    class Core;
    std::shared_ptr<Core> core;
};

}  // namespace reference

}  // namespace velmora
