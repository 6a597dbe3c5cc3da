#include "net/WebSocketChannel.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <random>
#include <type_traits>
#include <utility>
#include <vector>

#include <openssl/rand.h>

#include "net/PeerTLS.h"
#include "ops/DiagLog.h"

namespace velmora {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

/// The connection's socket, bound to its strand. A plain socket rather than beast::tcp_stream:
/// the timeouts here cover only connecting and the TLS handshake (the WebSocket layer has its
/// own), and tcp_stream's per-operation timer and rate-limit bookkeeping cost more than the
/// send itself on the hot path.
using Socket = asio::basic_stream_socket<tcp, PeerStrand>;
using TLSStream = beast::ssl_stream<Socket>;

/// Leaves the bytes a resize adds uninitialised: every byte reserved in a write queue is
/// written straight away, and zeroing them first would be one more pass over every frame.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() = default;
    template <class U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}

    template <class U>
    void construct(U* at) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(at)) U;
    }
    template <class U, class... Args>
    void construct(U* at, Args&&... args) {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
};

using QueueBytes = std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>>;

/// @brief Write-queue storage shared by the connections served on one thread. A connection
/// whose queue has gone out holds no storage of its own: the next connection to write takes the
/// same buffer, still in the cache and with its pages mapped. A frame sent to a whole room is
/// then masked into, and copied by the kernel out of, one warm buffer instead of one cold
/// buffer per student.
///
/// One buffer circulates while every write goes out at once. A connection waiting for room in
/// its socket keeps its storage meanwhile, so the others circulate another; while any
/// connection waits, up to four buffers are kept to spare that churn. Once none waits, the
/// spares are freed as buffers come back: a burst of slow students leaves no lasting
/// high-water mark of up to four megabytes per thread.
class QueueStoragePool {
  public:
    static void take(QueueBytes& queue) {
        auto& buffers = local();
        if (buffers.empty()) return;
        queue.swap(buffers.back());
        buffers.pop_back();
    }

    /// `queue` is empty; its storage goes back to the pool (or is freed when the pool is full).
    static void giveBack(QueueBytes& queue, std::size_t keepBytes) {
        auto& buffers = local();
        const std::size_t keep = waiting.load(std::memory_order_relaxed) > 0 ? keepBuffers : 1;
        if (buffers.size() > keep) buffers.resize(keep);
        if (queue.capacity() > 0 && queue.capacity() <= keepBytes && buffers.size() < keep) {
            buffers.push_back(std::move(queue));
        }
        QueueBytes().swap(queue);
    }

    /// A connection starts or stops waiting for room in its socket, holding its storage.
    static void waitStarted() { waiting.fetch_add(1, std::memory_order_relaxed); }
    static void waitEnded() { waiting.fetch_sub(1, std::memory_order_relaxed); }

  private:
    static constexpr std::size_t keepBuffers = 4;
    // Connections of the whole process: a connection's strand may run on any I/O thread.
    static inline std::atomic<int> waiting{0};

    static std::vector<QueueBytes>& local() {
        thread_local std::vector<QueueBytes> buffers;
        return buffers;
    }
};

/// @brief Everything written to one connection passes through this single ordered byte queue:
/// the data messages the channel frames itself, and whatever Beast writes on its own (the
/// upgrade request or answer, pongs, the close frame). Each write is queued whole and the
/// queue is written in order, so a control frame can never land inside a data frame.
///
/// On a plain socket the queue is written at once with a non-blocking send on the strand, with
/// no asynchronous operation in between; only when the socket is full does it wait for room.
/// Whatever is queued meanwhile leaves together in one system call. Over TLS the queue goes
/// out through the TLS stream, one asynchronous write at a time.
template <class Next>
class OrderedWriteStream {
    static constexpr bool isPlain = std::is_same_v<Next, Socket>;

  public:
    using next_layer_type = Next;
    using executor_type = typename Next::executor_type;
    /// Runs on the strand once the bytes are with the kernel (or the write failed).
    using Done = std::function<void(const error_code&)>;

    template <class... Args>
    explicit OrderedWriteStream(Args&&... args) : next(std::forward<Args>(args)...) {}

    ~OrderedWriteStream() { *alive = false; }

    executor_type get_executor() noexcept { return next.get_executor(); }
    Next& next_layer() { return next; }
    const Next& next_layer() const { return next; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return next.async_read_some(buffers, std::forward<Token>(token));
    }

    /// Beast's own writes: queued whole, completed (posted, never inline) once written.
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const Buffers& data) {
                const std::size_t size = asio::buffer_size(data);
                asio::buffer_copy(asio::buffer(reserve(size), size), data);
                auto shared = std::make_shared<decltype(handler)>(std::move(handler));
                push(size, [shared, size, executor = get_executor()](const error_code& ec) {
                    auto target = asio::get_associated_executor(*shared, executor);
                    asio::post(target, [shared, ec, size] {
                        std::move (*shared)(ec, ec ? std::size_t{0} : size);
                    });
                });
                flush();
            },
            token, buffers);
    }

    /// Queues one binary WebSocket message, masked when `masked` (a client must mask every
    /// frame), as a single final frame.
    void writeMessage(const Bytes& payload, bool masked, Done done) {
        const std::size_t size = payload.size();
        std::uint8_t header[14];
        std::size_t length = 0;
        header[length++] = 0x82;  // FIN, binary
        const std::uint8_t maskBit = masked ? 0x80 : 0x00;
        if (size < 126) {
            header[length++] = static_cast<std::uint8_t>(maskBit | size);
        } else if (size <= 0xFFFF) {
            header[length++] = maskBit | 126;
            header[length++] = static_cast<std::uint8_t>(size >> 8);
            header[length++] = static_cast<std::uint8_t>(size);
        } else {
            header[length++] = maskBit | 127;
            for (int shift = 56; shift >= 0; shift -= 8) {
                header[length++] = static_cast<std::uint8_t>(std::uint64_t{size} >> shift);
            }
        }
        std::uint8_t key[4] = {};
        if (masked) {
            nextMaskKey(key);
            std::memcpy(header + length, key, 4);
            length += 4;
        }
        std::uint8_t* at = reserve(length + size);
        std::memcpy(at, header, length);
        if (masked) {
            maskCopy(at + length, payload.data(), size, key);
        } else if (size > 0) {
            std::memcpy(at + length, payload.data(), size);
        }
        push(length + size, std::move(done));
        flush();
    }

    /// While corked, messages are only queued; uncorking writes them together.
    void cork(bool corked) {
        isCorked = corked;
        if (!corked) flush();
    }

    /// The socket is going away: what is still queued fails as cancelled (posted). A TLS write
    /// still in flight keeps using the stream until it completes, so while one is out the
    /// queued writes fail from its completion instead: their handlers keep the channel's owner,
    /// and with it the stream, alive until then.
    void abandon() {
        abandoned = true;
        if (!isPlain && waiting) return;
        failAll(asio::error::operation_aborted, /*post=*/true);
    }

  private:
    static constexpr std::size_t keepQueueBytes = 1 << 20;

    struct Pending {
        std::uint64_t end;  // the queue position just past this write
        Done done;
    };

    std::uint8_t* reserve(std::size_t size) {
        if constexpr (isPlain) {
            if (queue.capacity() == 0) QueueStoragePool::take(queue);
        }
        const std::size_t at = queue.size();
        queue.resize(at + size);
        return queue.data() + at;
    }

    void push(std::size_t size, Done done) {
        queuedTotal += size;
        pending.push_back({queuedTotal, std::move(done)});
    }

    void nextMaskKey(std::uint8_t key[4]) {
        // Keys come from the system's cryptographic generator, a batch at a time.
        if (maskKeysUsed == maskKeys.size()) {
            if (RAND_bytes(maskKeys.data(), static_cast<int>(maskKeys.size())) != 1) {
                std::random_device device;
                for (auto& byte : maskKeys) byte = static_cast<std::uint8_t>(device());
            }
            maskKeysUsed = 0;
        }
        std::memcpy(key, maskKeys.data() + maskKeysUsed, 4);
        maskKeysUsed += 4;
    }

    static void maskCopy(std::uint8_t* out, const std::uint8_t* in, std::size_t size,
                         const std::uint8_t key[4]) {
        // Sixteen bytes at a time (one SSE register on x86-64, a pair of words elsewhere).
        using Block = std::uint8_t __attribute__((vector_size(16)));
        Block pattern;
        for (int i = 0; i < 16; ++i) pattern[i] = key[i & 3];
        std::size_t i = 0;
        for (; i + 16 <= size; i += 16) {
            Block block;
            std::memcpy(&block, in + i, 16);
            block ^= pattern;
            std::memcpy(out + i, &block, 16);
        }
        for (; i < size; ++i) out[i] = in[i] ^ key[i & 3];
    }

    /// Writes what the queue holds, completing each write whose last byte is out. Completions
    /// may queue more; that goes out in the same pass.
    void flush() {
        if (flushing || waiting) return;
        if (abandoned) return failAll(asio::error::operation_aborted, /*post=*/true);
        if (isCorked) return;
        flushing = true;
        while (sent < queue.size() && !waiting) {
            if constexpr (isPlain) {
                if (!next.is_open()) {  // cancelled
                    failAll(asio::error::operation_aborted, /*post=*/false);
                    break;
                }
                const ssize_t n = ::send(next.native_handle(), queue.data() + sent,
                                         queue.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) {
                    sent += static_cast<std::size_t>(n);
                    writtenTotal += static_cast<std::uint64_t>(n);
                    completeWritten();
                } else if (n < 0 && errno == EINTR) {
                    continue;
                } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    waitForRoom();
                } else {
                    failAll(error_code(n < 0 ? errno : EPIPE, boost::system::system_category()),
                            /*post=*/false);
                }
            } else {
                writeThroughTLS();
            }
        }
        if (sent == queue.size()) {
            queue.clear();
            sent = 0;
            // A TLS stream keeps its storage: it alternates with the buffer in flight.
            if constexpr (isPlain) {
                QueueStoragePool::giveBack(queue, keepQueueBytes);
            } else if (queue.capacity() > keepQueueBytes) {
                QueueBytes().swap(queue);  // grown by one large message
            }
        } else if (sent > keepQueueBytes) {
            queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(sent));
            sent = 0;
        }
        flushing = false;
    }

    void completeWritten() {
        while (!pending.empty() && pending.front().end <= writtenTotal) {
            Done done = std::move(pending.front().done);
            pending.pop_front();
            done({});
        }
    }

    void failAll(const error_code& ec, bool post) {
        auto failed = std::move(pending);
        pending.clear();
        queue.clear();
        sent = 0;
        writtenTotal = queuedTotal;
        for (auto& write : failed) {
            if (post) {
                asio::post(get_executor(), [done = std::move(write.done), ec] { done(ec); });
            } else {
                write.done(ec);
            }
        }
    }

    void waitForRoom() {
        waiting = true;
        QueueStoragePool::waitStarted();
        next.async_wait(tcp::socket::wait_write, [this, alive = alive](const error_code& ec) {
            QueueStoragePool::waitEnded();
            if (!*alive) return;
            waiting = false;
            if (ec) return failAll(ec, /*post=*/false);
            flush();
        });
    }

    void writeThroughTLS() {
        // The TLS stream reads the bytes during the operation: they move to a buffer of their
        // own (the queue's storage itself when nothing of it is written yet), and what is
        // queued meanwhile waits for the next write.
        std::shared_ptr<QueueBytes> inFlight =
            spare ? std::move(spare) : std::make_shared<QueueBytes>();
        inFlight->clear();
        if (sent == 0) {
            inFlight->swap(queue);
        } else {
            inFlight->assign(queue.begin() + static_cast<std::ptrdiff_t>(sent), queue.end());
        }
        queue.clear();
        sent = 0;
        waiting = true;
        asio::async_write(
            next, asio::buffer(*inFlight),
            [this, alive = alive, inFlight](const error_code& ec, std::size_t written) {
                if (!*alive) return;
                waiting = false;
                if (inFlight->capacity() <= keepQueueBytes) spare = inFlight;
                if (!ec) {
                    writtenTotal += written;
                    completeWritten();
                }
                if (ec || abandoned) {
                    return failAll(ec ? ec : asio::error::operation_aborted, /*post=*/false);
                }
                flush();
            });
    }

    // Declared before the stream: destroyed after it, when nothing can be pending any more.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    QueueBytes queue;
    std::size_t sent = 0;  // bytes of `queue` already written
    std::deque<Pending> pending;
    std::uint64_t queuedTotal = 0;
    std::uint64_t writtenTotal = 0;
    bool flushing = false;
    bool waiting = false;  // for room in the socket, or for a TLS write
    bool isCorked = false;
    bool abandoned = false;             // cancelled: nothing more is written
    std::shared_ptr<QueueBytes> spare;  // TLS: the last written buffer, reused
    std::array<std::uint8_t, 256> maskKeys{};
    std::size_t maskKeysUsed = maskKeys.size();
    Next next;
};

template <class Next>
void teardown(beast::role_type role, OrderedWriteStream<Next>& stream, error_code& ec) {
    using beast::websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, OrderedWriteStream<Next>& stream, Handler&& handler) {
    using beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

using PlainWebSocket = websocket::stream<OrderedWriteStream<Socket>>;
using TLSWebSocket = websocket::stream<OrderedWriteStream<TLSStream>>;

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

template <class AnySocket>
std::optional<PeerEndpoint> remoteOf(const AnySocket& socket) {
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

/// Sets one socket option; a refusal is logged with the option's name, since a connection
/// without its keep-alive notices a dead peer only after hours.
void setSocketOption(int fd, int level, int option, const char* name, int value) {
    if (::setsockopt(fd, level, option, &value, sizeof value) == 0) return;
    DiagLog::log(std::string("PeerConnection TCP 選項設定失敗: ") + name + "=" +
                 std::to_string(value) + ": " + std::strerror(errno));
}

template <class AnySocket>
void applyOptions(AnySocket& socket, const PeerTransportParameters& parameters) {
    const int fd = socket.native_handle();
    setSocketOption(fd, IPPROTO_TCP, TCP_NODELAY, "TCP_NODELAY", parameters.noDelay ? 1 : 0);
    setSocketOption(fd, SOL_SOCKET, SO_KEEPALIVE, "SO_KEEPALIVE", parameters.keepAlive ? 1 : 0);
    if (parameters.keepAlive) {
        setSocketOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, "TCP_KEEPIDLE",
                        static_cast<int>(parameters.keepAliveIdle.count()));
        setSocketOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, "TCP_KEEPINTVL",
                        static_cast<int>(parameters.keepAliveInterval.count()));
        setSocketOption(fd, IPPROTO_TCP, TCP_KEEPCNT, "TCP_KEEPCNT", parameters.keepAliveCount);
    }
    // The traffic class is only a hint to the network: a refusal costs nothing worth a line.
    const int trafficClass = parameters.trafficClass;
    error_code ignored;
    const tcp::endpoint local = socket.local_endpoint(ignored);
    if (local.address().is_v6()) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &trafficClass, sizeof trafficClass);
    } else {
        ::setsockopt(fd, IPPROTO_IP, IP_TOS, &trafficClass, sizeof trafficClass);
    }
}

/// One Beast WebSocket stream, plain or over TLS. All calls and completions on the strand.
template <class WebSocket>
class BeastChannel final : public WebSocketChannel {
    static constexpr bool usesTLS = std::is_same_v<WebSocket, TLSWebSocket>;

  public:
    /// Client.
    BeastChannel(PeerStrand strand, PeerEndpoint target, PeerTransportParameters parameters,
                 std::shared_ptr<asio::ssl::context> tlsContext)
        : parameters(std::move(parameters))
        , tlsContext(std::move(tlsContext))
        , ws(makeStream(Socket(strand)))
        , resolver(strand)
        , deadline(strand)
        , target(std::move(target))
        , isServer(false) {}

    /// Server.
    BeastChannel(Socket socket, PeerTransportParameters parameters,
                 std::shared_ptr<asio::ssl::context> tlsContext)
        : parameters(std::move(parameters))
        , tlsContext(std::move(tlsContext))
        , ws(makeStream(std::move(socket)))
        , resolver(ws.get_executor())
        , deadline(ws.get_executor())
        , isServer(true) {}

    void open(Completion done) override {
        if (isServer) {
            remote = remoteOf(lowest());
            applyOptions(lowest(), parameters);
            secure(std::move(done));
            return;
        }
        resolver.async_resolve(
            target.host, std::to_string(target.port), tcp::resolver::numeric_service,
            [this, done = std::move(done)](const error_code& ec,
                                           tcp::resolver::results_type results) mutable {
                if (ec) return done(resultOf(ec));
                armDeadline();
                asio::async_connect(lowest(), results,
                                    [this, done = std::move(done)](const error_code& connectError,
                                                                   const tcp::endpoint&) mutable {
                                        if (connectError) return done(timedResult(connectError));
                                        remote = remoteOf(lowest());
                                        applyOptions(lowest(), parameters);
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
        // Data messages bypass Beast's writer (one composed operation per message) and are
        // framed here; see OrderedWriteStream.
        ws.next_layer().writeMessage(
            *message, /*masked=*/!isServer,
            [done = std::move(done)](const error_code& ec) { done(resultOf(ec)); });
    }

    void cork(bool corked) override { ws.next_layer().cork(corked); }

    void sendClose(Completion done) override {
        ws.async_close(websocket::close_code::normal,
                       [done = std::move(done)](const error_code& ec) { done(resultOf(ec)); });
    }

    void cancel() override {
        resolver.cancel();
        deadline.cancel();
        ws.next_layer().abandon();
        error_code ignored;
        lowest().shutdown(tcp::socket::shutdown_both, ignored);
        lowest().close(ignored);
    }

    std::optional<PeerEndpoint> remoteEndpoint() const override { return remote; }

  private:
    static WebSocket makeStreamFrom(Socket socket, asio::ssl::context* context) {
        if constexpr (usesTLS) {
            return WebSocket(std::move(socket), *context);
        } else {
            return WebSocket(std::move(socket));
        }
    }
    WebSocket makeStream(Socket socket) {
        return makeStreamFrom(std::move(socket), tlsContext.get());
    }

    Socket& lowest() { return beast::get_lowest_layer(ws); }

    /// Connecting and the TLS handshake must finish within the handshake timeout; when it
    /// passes the socket is closed, which ends the pending operation.
    void armDeadline() {
        deadline.expires_after(parameters.handshakeTimeout);
        deadline.async_wait([this, alive = std::weak_ptr<bool>(lifetime)](const error_code& ec) {
            // The owner holds the channel only through its other operations' handlers.
            if (ec || alive.expired()) return;  // disarmed or gone
            timedOut = true;
            error_code ignored;
            lowest().close(ignored);
        });
    }
    void disarmDeadline() { deadline.cancel(); }

    ChannelResult timedResult(const error_code& ec) const {
        if (timedOut) return {ChannelResult::Kind::failed, "handshake timed out"};
        return resultOf(ec);
    }

    /// The TLS handshake (when configured), then the WebSocket upgrade.
    void secure(Completion done) {
        if constexpr (usesTLS) {
            armDeadline();
            const auto role =
                isServer ? asio::ssl::stream_base::server : asio::ssl::stream_base::client;
            ws.next_layer().next_layer().async_handshake(
                role, [this, done = std::move(done)](const error_code& ec) mutable {
                    if (ec) return done(timedResult(ec));
                    upgrade(std::move(done));
                });
        } else {
            upgrade(std::move(done));
        }
    }

    void upgrade(Completion done) {
        // The WebSocket layer keeps its own handshake and close timer from here on.
        disarmDeadline();
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = parameters.handshakeTimeout;
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;  // dead peers are found by TCP keep-alive
        if (parameters.idleTimeout) {
            // Silent peers (a socket held open after the upgrade) are: no message and no
            // answer to the ping sent halfway, and the connection ends.
            timeouts.idle_timeout = *parameters.idleTimeout;
            timeouts.keep_alive_pings = true;
        }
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
    asio::steady_timer deadline;
    beast::flat_buffer buffer;
    PeerEndpoint target;
    const bool isServer;
    bool timedOut = false;
    std::optional<PeerEndpoint> remote;
    const std::shared_ptr<bool> lifetime = std::make_shared<bool>(true);
};

/// A channel whose every operation fails at once (the TLS settings were refused).
class FailedChannel final : public WebSocketChannel {
  public:
    FailedChannel(PeerStrand strand, std::string reason)
        : strand(std::move(strand)), reason(std::move(reason)) {}

    void open(Completion done) override { fail(std::move(done)); }
    void read(ReadCompletion done) override {
        asio::post(strand, [done = std::move(done), text = reason] {
            done({ChannelResult::Kind::failed, text}, {});
        });
    }
    void write(SharedBytes, Completion done) override { fail(std::move(done)); }
    void cork(bool) override {}
    void sendClose(Completion done) override { fail(std::move(done)); }
    void cancel() override {}
    std::optional<PeerEndpoint> remoteEndpoint() const override { return std::nullopt; }

  private:
    void fail(Completion done) {
        asio::post(strand, [done = std::move(done), text = reason] {
            done({ChannelResult::Kind::failed, text});
        });
    }

    PeerStrand strand;
    std::string reason;
};

constexpr const char* tlsRefused = "TLS-PSK settings refused by OpenSSL";

}  // namespace

std::unique_ptr<WebSocketChannel> makeClientChannel(PeerStrand strand, PeerEndpoint target,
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

std::unique_ptr<WebSocketChannel> makeServerChannel(PeerStrand strand, tcp::socket socket,
                                                    PeerTransportParameters parameters) {
    // The accepted descriptor moves onto a socket typed for the strand.
    Socket onStrand(strand);
    error_code ec;
    if (socket.is_open()) {
        const auto protocol = socket.local_endpoint(ec).protocol();
        if (!ec) {
            const int fd = socket.release(ec);
            if (!ec) {
                onStrand.assign(protocol, fd, ec);
                if (ec) ::close(fd);
            }
        }
    }
    if (!onStrand.is_open()) {
        return std::make_unique<FailedChannel>(std::move(strand),
                                               ec ? ec.message() : "socket not open");
    }
    if (!parameters.tls) {
        return std::make_unique<BeastChannel<PlainWebSocket>>(std::move(onStrand),
                                                              std::move(parameters), nullptr);
    }
    auto context = makePeerTLSContext(*parameters.tls, /*server=*/true);
    if (!context) return std::make_unique<FailedChannel>(std::move(strand), tlsRefused);
    return std::make_unique<BeastChannel<TLSWebSocket>>(std::move(onStrand), std::move(parameters),
                                                        std::move(context));
}

std::optional<PeerEndpoint> remoteEndpointOf(const tcp::socket& socket) {
    return remoteOf(socket);
}

void applySocketOptions(tcp::socket& socket, const PeerTransportParameters& parameters) {
    applyOptions(socket, parameters);
}

}  // namespace velmora
