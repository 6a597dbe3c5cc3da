#pragma once

// Internal to net/: one WebSocket stream (plain or TLS-PSK) behind an interface without Beast
// types, so the connection's logic does not depend on the stream's template type.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "net/NetworkContext.h"
#include "net/PeerEndpoint.h"
#include "net/PeerTransport.h"
#include "platform/Bytes.h"
#include "platform/SharedBytes.h"

namespace velmora {

/// How one operation of a channel ended.
struct ChannelResult {
    enum class Kind {
        ok,
        closedByPeer,  // a WebSocket close frame arrived
        endOfStream,   // the peer closed TCP (or TLS) without a close frame
        cancelled,     // our own cancel()
        failed,
    };
    Kind kind = Kind::ok;
    std::string description;

    bool ok() const { return kind == Kind::ok; }
};

/// @brief One WebSocket stream. Every call is made on the owning connection's strand and
/// every completion runs there. One read and one write (a message or the close frame) may be
/// outstanding at a time; the caller serialises writes. The caller keeps the channel alive
/// until every completion has run (its completions hold their owner).
class WebSocketChannel {
  public:
    using Completion = std::function<void(ChannelResult)>;
    using ReadCompletion = std::function<void(ChannelResult, Bytes message)>;

    virtual ~WebSocketChannel() = default;

    /// Client: resolve, connect, TLS handshake when configured, WebSocket upgrade.
    /// Server: TLS handshake when configured, WebSocket accept.
    virtual void open(Completion done) = 0;
    /// Reads one complete message (text or binary).
    virtual void read(ReadCompletion done) = 0;
    /// Writes one binary message. Messages and close frames go out in the order given.
    virtual void write(SharedBytes message, Completion done) = 0;
    /// While corked, writes are only queued; uncorking sends everything queued together.
    virtual void cork(bool corked) = 0;
    /// Sends a close frame with the normal-closure code and waits for the peer's answer.
    virtual void sendClose(Completion done) = 0;
    /// Aborts every pending operation and closes the socket.
    virtual void cancel() = 0;
    /// The connected peer's address (without an interface scope) and port.
    virtual std::optional<PeerEndpoint> remoteEndpoint() const = 0;
};

/// A client channel to a host-and-port or URL endpoint, on `strand`.
std::unique_ptr<WebSocketChannel> makeClientChannel(PeerStrand strand, PeerEndpoint target,
                                                    PeerTransportParameters parameters);

/// A server channel over an accepted socket, moved onto `strand`.
std::unique_ptr<WebSocketChannel> makeServerChannel(PeerStrand strand,
                                                    boost::asio::ip::tcp::socket socket,
                                                    PeerTransportParameters parameters);

/// What a listener learns of a connection it has handed over.
enum class AcceptedPeerEvent { handshakeDone, authenticated, ended };

/// @brief A connection accepted by a listener and not yet wrapped (the opaque hand-over
/// between PeerListener and PeerConnection). The connection reports its events to `observer`
/// from its strand, each at most once and in this order; the observer only posts.
struct AcceptedPeerStream {
    boost::asio::ip::tcp::socket socket;
    PeerTransportParameters parameters;
    std::function<void(AcceptedPeerEvent)> observer;
};

/// The remote end of a connected socket as host and port: an IPv4-mapped address as IPv4,
/// without an interface scope. None when the socket is not connected.
std::optional<PeerEndpoint> remoteEndpointOf(const boost::asio::ip::tcp::socket& socket);

/// Applies the TCP options of the parameters to a connected socket (no-delay, keep-alive with
/// its timings, traffic class). A refused no-delay or keep-alive option is logged.
void applySocketOptions(boost::asio::ip::tcp::socket& socket,
                        const PeerTransportParameters& parameters);

}  // namespace velmora
