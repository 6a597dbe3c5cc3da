#include "net/WebSocketChannel.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <type_traits>

#include "net/PeerTLS.h"

namespace velmora {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

using PlainWebSocket = websocket::stream<beast::tcp_stream>;
using TLSWebSocket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

/// Buffers grown by a large message are given back once it has been handed on.
constexpr std::size_t readBufferKeepBytes = 1 << 20;

ChannelResult resultOf(const error_code& ec) {
    using Kind = ChannelResult::Kind;
    if (!ec) return {};
    if (ec == websocket::error::closed) return {Kind::closedByPeer, ec.message()};
    if (ec == asio::error::eof || ec == http::error::end_of_stream ||
        ec == asio::ssl::error::stream_truncated) {
        return {Kind::endOfStream, ec.message()};
    }
    if (ec == asio::error::operation_aborted) return {Kind::cancelled, ec.message()};
    return {Kind::failed, ec.message()};
}

/// One Beast WebSocket stream, plain or over TLS. All calls and completions on the strand.
template <class WebSocket>
class BeastChannel final : public WebSocketChannel {
    static constexpr bool usesTLS = std::is_same_v<WebSocket, TLSWebSocket>;

  public:
    /// Client.
    BeastChannel(asio::any_io_executor strand, PeerEndpoint target,
                 PeerTransportParameters parameters, std::shared_ptr<asio::ssl::context> tlsContext)
        : parameters(std::move(parameters))
        , tlsContext(std::move(tlsContext))
        , ws(makeStream(strand))
        , resolver(strand)
        , target(std::move(target))
        , isServer(false) {}

    /// Server.
    BeastChannel(tcp::socket socket, PeerTransportParameters parameters,
                 std::shared_ptr<asio::ssl::context> tlsContext)
        : parameters(std::move(parameters))
        , tlsContext(std::move(tlsContext))
        , ws(makeStream(std::move(socket)))
        , resolver(ws.get_executor())
        , isServer(true) {}

    void open(Completion done) override {
        if (isServer) {
            remote = remoteEndpointOf(lowest().socket());
            applySocketOptions(lowest().socket(), parameters);
            secure(std::move(done));
            return;
        }
        resolver.async_resolve(
            target.host, std::to_string(target.port), tcp::resolver::numeric_service,
            [this, done = std::move(done)](const error_code& ec,
                                           tcp::resolver::results_type results) mutable {
                if (ec) return done(resultOf(ec));
                lowest().expires_after(parameters.handshakeTimeout);
                lowest().async_connect(
                    results, [this, done = std::move(done)](const error_code& connectError,
                                                            const tcp::endpoint&) mutable {
                        if (connectError) return done(resultOf(connectError));
                        remote = remoteEndpointOf(lowest().socket());
                        applySocketOptions(lowest().socket(), parameters);
                        secure(std::move(done));
                    });
            });
    }

    void read(ReadCompletion done) override {
        ws.async_read(buffer,
                      [this, done = std::move(done)](const error_code& ec, std::size_t) mutable {
                          if (ec) return done(resultOf(ec), Bytes{});
                          const auto data = buffer.data();
                          const auto* begin = static_cast<const std::uint8_t*>(data.data());
                          Bytes message(begin, begin + data.size());
                          buffer.consume(buffer.size());
                          if (buffer.capacity() > readBufferKeepBytes) buffer.shrink_to_fit();
                          done({}, std::move(message));
                      });
    }

    void write(SharedBytes message, Completion done) override {
        const auto view = asio::buffer(message->data(), message->size());
        ws.async_write(view, [message = std::move(message), done = std::move(done)](
                                 const error_code& ec, std::size_t) { done(resultOf(ec)); });
    }

    void sendClose(Completion done) override {
        ws.async_close(websocket::close_code::normal,
                       [done = std::move(done)](const error_code& ec) { done(resultOf(ec)); });
    }

    void cancel() override {
        resolver.cancel();
        error_code ignored;
        lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
        lowest().close();
    }

    std::optional<PeerEndpoint> remoteEndpoint() const override { return remote; }

  private:
    static WebSocket makeStreamFrom(auto&& first, asio::ssl::context* context) {
        if constexpr (usesTLS) {
            return WebSocket(std::forward<decltype(first)>(first), *context);
        } else {
            return WebSocket(std::forward<decltype(first)>(first));
        }
    }
    WebSocket makeStream(asio::any_io_executor strand) {
        return makeStreamFrom(std::move(strand), tlsContext.get());
    }
    WebSocket makeStream(tcp::socket socket) {
        return makeStreamFrom(std::move(socket), tlsContext.get());
    }

    beast::tcp_stream& lowest() { return beast::get_lowest_layer(ws); }

    /// The TLS handshake (when configured), then the WebSocket upgrade.
    void secure(Completion done) {
        if constexpr (usesTLS) {
            lowest().expires_after(parameters.handshakeTimeout);
            const auto role =
                isServer ? asio::ssl::stream_base::server : asio::ssl::stream_base::client;
            ws.next_layer().async_handshake(
                role, [this, done = std::move(done)](const error_code& ec) mutable {
                    if (ec) return done(resultOf(ec));
                    upgrade(std::move(done));
                });
        } else {
            upgrade(std::move(done));
        }
    }

    void upgrade(Completion done) {
        // The WebSocket layer keeps its own handshake and close timer from here on.
        lowest().expires_never();
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = parameters.handshakeTimeout;
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;  // dead peers are found by TCP keep-alive
        ws.set_option(timeouts);
        ws.read_message_max(parameters.maximumMessageSize);
        ws.write_buffer_bytes(parameters.writeBufferBytes);
        ws.auto_fragment(false);  // one frame per message
        ws.binary(true);
        auto finish = [done = std::move(done)](const error_code& ec) { done(resultOf(ec)); };
        if (isServer) {
            ws.set_option(websocket::stream_base::decorator(
                [](websocket::response_type& res) { res.set(http::field::server, "velmora"); }));
            ws.async_accept(std::move(finish));
        } else {
            ws.set_option(websocket::stream_base::decorator(
                [](websocket::request_type& req) { req.set(http::field::user_agent, "velmora"); }));
            const std::string host = target.hostHeader() + ":" + std::to_string(target.port);
            ws.async_handshake(host, "/", std::move(finish));
        }
    }

    const PeerTransportParameters parameters;
    const std::shared_ptr<asio::ssl::context> tlsContext;  // outlives the stream
    WebSocket ws;
    tcp::resolver resolver;
    beast::flat_buffer buffer;
    PeerEndpoint target;
    const bool isServer;
    std::optional<PeerEndpoint> remote;
};

/// A channel whose every operation fails at once (the TLS settings were refused).
class FailedChannel final : public WebSocketChannel {
  public:
    FailedChannel(asio::any_io_executor strand, std::string reason)
        : strand(std::move(strand)), reason(std::move(reason)) {}

    void open(Completion done) override { fail(std::move(done)); }
    void read(ReadCompletion done) override {
        asio::post(strand, [done = std::move(done), text = reason] {
            done({ChannelResult::Kind::failed, text}, {});
        });
    }
    void write(SharedBytes, Completion done) override { fail(std::move(done)); }
    void sendClose(Completion done) override { fail(std::move(done)); }
    void cancel() override {}
    std::optional<PeerEndpoint> remoteEndpoint() const override { return std::nullopt; }

  private:
    void fail(Completion done) {
        asio::post(strand, [done = std::move(done), text = reason] {
            done({ChannelResult::Kind::failed, text});
        });
    }

    asio::any_io_executor strand;
    std::string reason;
};

constexpr const char* tlsRefused = "TLS-PSK settings refused by OpenSSL";

}  // namespace

std::unique_ptr<WebSocketChannel> makeClientChannel(asio::any_io_executor strand,
                                                    PeerEndpoint target,
                                                    PeerTransportParameters parameters) {
    if (!parameters.tls) {
        return std::make_unique<BeastChannel<PlainWebSocket>>(std::move(strand), std::move(target),
                                                              std::move(parameters), nullptr);
    }
    auto context = makePeerTLSContext(*parameters.tls, /*server=*/false);
    if (!context) return std::make_unique<FailedChannel>(std::move(strand), tlsRefused);
    return std::make_unique<BeastChannel<TLSWebSocket>>(std::move(strand), std::move(target),
                                                        std::move(parameters), std::move(context));
}

std::unique_ptr<WebSocketChannel> makeServerChannel(tcp::socket socket,
                                                    PeerTransportParameters parameters) {
    if (!parameters.tls) {
        return std::make_unique<BeastChannel<PlainWebSocket>>(std::move(socket),
                                                              std::move(parameters), nullptr);
    }
    auto context = makePeerTLSContext(*parameters.tls, /*server=*/true);
    if (!context) {
        auto strand = socket.get_executor();
        return std::make_unique<FailedChannel>(std::move(strand), tlsRefused);
    }
    return std::make_unique<BeastChannel<TLSWebSocket>>(std::move(socket), std::move(parameters),
                                                        std::move(context));
}

std::optional<PeerEndpoint> remoteEndpointOf(const tcp::socket& socket) {
    error_code ec;
    const tcp::endpoint remote = socket.remote_endpoint(ec);
    if (ec) return std::nullopt;
    asio::ip::address address = remote.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    std::string host = address.to_string();
    if (const auto scope = host.find('%'); scope != std::string::npos) host.resize(scope);
    return PeerEndpoint::hostPort(std::move(host), remote.port());
}

void applySocketOptions(tcp::socket& socket, const PeerTransportParameters& parameters) {
    error_code ignored;
    socket.set_option(tcp::no_delay(parameters.noDelay), ignored);
    socket.set_option(asio::socket_base::keep_alive(parameters.keepAlive), ignored);
    const int fd = socket.native_handle();
    if (parameters.keepAlive) {
        const int idle = static_cast<int>(parameters.keepAliveIdle.count());
        const int interval = static_cast<int>(parameters.keepAliveInterval.count());
        const int count = parameters.keepAliveCount;
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    }
    const int trafficClass = parameters.trafficClass;
    const tcp::endpoint local = socket.local_endpoint(ignored);
    if (local.address().is_v6()) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &trafficClass, sizeof trafficClass);
    } else {
        ::setsockopt(fd, IPPROTO_IP, IP_TOS, &trafficClass, sizeof trafficClass);
    }
}

}  // namespace velmora
