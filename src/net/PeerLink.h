#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "net/PeerEndpoint.h"
#include "platform/EventLoop.h"
#include "platform/SharedBytes.h"
#include "protocol/CommandMessage.h"

namespace velmora {

/// The life of the underlying connection, as reported to `onStateChange`.
enum class PeerConnectionState : std::uint8_t {
    setup,      // created, not started
    preparing,  // connecting and handshaking
    ready,
    waiting,    // reserved: no path to the peer for now
    failed,     // connecting, a handshake or the stream failed
    cancelled,  // closed by this side
};

std::string_view describe(PeerConnectionState state);

/// @brief What the classroom session uses of one control connection to a student: a
/// PeerConnection in the console, a scripted fake in tests. Callbacks are set before start();
/// state, command and loss callbacks arrive on the loop the link was made with, the key-frame
/// request wherever the connection notices the congestion (it must only hop on from there).
class PeerLink {
  public:
    virtual ~PeerLink() = default;

    virtual void start() = 0;
    virtual void send(const CommandMessage& message) = 0;
    virtual void sendPrepackedFrame(SharedBytes data, bool isKeyframe, bool isH264) = 0;
    virtual void sendSoundCast(SharedBytes packet) = 0;
    /// Closes at once; the loss is reported once unless the callback was cleared first.
    virtual void close() = 0;
    virtual bool isClosedState() const = 0;
    /// The remote end of the live connection (address without interface scope, port).
    virtual std::optional<PeerEndpoint> remoteEndpoint() const = 0;

    virtual void setOnStateChange(std::function<void(PeerConnectionState)> callback) = 0;
    virtual void setOnCommand(std::function<void(CommandMessage)> callback) = 0;
    virtual void setOnKeyframeNeeded(std::function<void()> callback) = 0;
    virtual void setOnConnectionLost(std::function<void()> callback) = 0;
};

/// Makes a client link to an endpoint whose callbacks land on `callbackLoop` (which outlives it).
using PeerLinkFactory =
    std::function<std::unique_ptr<PeerLink>(const PeerEndpoint& endpoint, EventLoop& callbackLoop)>;

/// Real connections: PeerConnection with the current classroom parameters.
PeerLinkFactory peerConnectionFactory();

}  // namespace velmora
