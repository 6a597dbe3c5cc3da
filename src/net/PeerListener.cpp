/*
 * Accepts TCP connections on one strand and turns each admitted socket into a PeerConnection,
 * which it hands to the owner's callback on the command queue. PeerListener holds a shared Impl.
 * listen binds the Impl and start posts the first accept; each completion then issues the next
 * one, so one accept is outstanding at a time. The admission state, the held map and the accept
 * state are touched only on the listener's strand, and connection events reach that strand through
 * a posting observer. Only the closing flag is shared across threads, under a mutex: once stop
 * sets it, nothing new is posted to the command queue and its clock is no longer read.
 */
#include "net/PeerListener.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <map>
#include <mutex>

#include "net/NetworkContext.h"
#include "net/WebSocketChannel.h"
#include "ops/DiagLog.h"

namespace velmora {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

/// Pause after a failed accept (out of descriptors, say) so the loop does not spin.
constexpr auto acceptRetryDelay = std::chrono::milliseconds(100);

// Handlers capture either a shared or a weak pointer to this, so a pending accept keeps it alive
// while timers and connection events do not.
class PeerListener::Impl : public std::enable_shared_from_this<Impl> {
  public:
    // The acceptor and retry timer are bound to the strand, so their completions run serialised
    // with the strand-only fields.
    Impl(PeerTransportParameters parameters, PeerListenerLimits limits, EventLoop& commandQueue,
         OnConnection onConnection)
        : parameters(withIdleTimeout(std::move(parameters), limits))
        , admission(limits)
        , commandQueue(commandQueue)
        , onConnection(std::move(onConnection))
        , strand(asio::make_strand(NetworkContext::shared().io))
        , acceptor(strand)
        , retryTimer(strand) {}

    // Tries the given literal address first. For "::" where opening fails (no IPv6), it retries on
    // IPv4 any with the same port. When the fallback also fails, the reported error is the IPv4
    // attempt's.
    bool bind(const std::string& bindAddress, std::uint16_t port, std::string* error) {
        boost::system::error_code ec;
        const auto address = asio::ip::make_address(bindAddress, ec);
        // make_address takes only literal addresses, so a host name ends here.
        if (ec) return fail(error, "bad address " + bindAddress + ": " + ec.message());
        if (open(tcp::endpoint(address, port), ec)) return true;
        // "::" on a system without IPv6: IPv4 only.
        if (address.is_v6() && address.to_v6().is_unspecified() &&
            open(tcp::endpoint(tcp::v4(), port), ec)) {
            return true;
        }
        return fail(error, "cannot listen on port " + std::to_string(port) + ": " + ec.message());
    }

    void start() {
        // Posting makes the first async_accept run from the strand, like every later one.
        asio::post(strand, [self = shared_from_this()] { self->accept(); });
    }

    // Two phases. Setting closing at once, on the caller's thread, stops handovers before this
    // returns. The strand part then closes the acceptor, which ends the pending accept with
    // operation_aborted, and cancels the retry timer.
    void stop() {
        {
            std::lock_guard lock(closingLock);
            closing = true;
        }
        asio::post(strand, [self = shared_from_this()] {
            self->stopped = true;
            boost::system::error_code ignored;
            self->acceptor.close(ignored);
            self->retryTimer.cancel();
        });
    }

    // Written by open during bind, before start posts anything, so port() reads a settled value.
    std::uint16_t boundPort = 0;

  private:
    static PeerTransportParameters withIdleTimeout(PeerTransportParameters parameters,
                                                   const PeerListenerLimits& limits) {
        // Only a positive limit overrides; zero leaves the parameters' own idleTimeout as given.
        if (limits.idleTimeout.count() > 0) parameters.idleTimeout = limits.idleTimeout;
        return parameters;
    }

    static bool fail(std::string* error, std::string text) {
        if (error != nullptr) *error = std::move(text);
        return false;
    }

    // Closes any earlier attempt first, so bind's IPv4 fallback can reuse the same acceptor.
    bool open(const tcp::endpoint& endpoint, boost::system::error_code& ec) {
        boost::system::error_code ignored;
        acceptor.close(ignored);
        acceptor.open(endpoint.protocol(), ec);
        if (ec) return false;
        // Asks for dual-stack. A refusal is ignored and the listener stays on IPv6 alone.
        if (endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ignored);
        acceptor.set_option(tcp::acceptor::reuse_address(parameters.allowLocalEndpointReuse),
                            ignored);
        acceptor.bind(endpoint, ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return false;
        // Read back from the socket, so a request for port 0 reports the port the kernel chose.
        boundPort = acceptor.local_endpoint(ignored).port();
        return true;
    }

    void accept() {
        // stopped is set on the strand by stop, so no accept is issued after it.
        if (stopped) return;
        // Each connection gets its own strand, which becomes its "velmora.peer.io" queue.
        acceptor.async_accept(
            asio::any_io_executor(asio::make_strand(NetworkContext::shared().io)),
            [self = shared_from_this()](const boost::system::error_code& ec, tcp::socket socket) {
                self->accepted(ec, std::move(socket));
            });
    }

    void accepted(const boost::system::error_code& ec, tcp::socket socket) {
        // operation_aborted comes from stop closing the acceptor. No new accept is issued, which
        // releases this chain's hold on the Impl.
        if (stopped || ec == asio::error::operation_aborted) return;
        // Other accept errors wait acceptRetryDelay before retrying. The timer holds only a weak
        // pointer, and a cancelled wait (error set) does not re-arm.
        if (ec) {
            retryTimer.expires_after(acceptRetryDelay);
            retryTimer.async_wait([weak = weak_from_this()](const boost::system::error_code& e) {
                if (auto self = weak.lock(); self && !e) self->accept();
            });
            return;
        }
        auto connection = admit(std::move(socket));
        // A refused socket is already closed; go straight back to accepting.
        if (!connection) return accept();
        {
            // The owner may destroy the command queue once it has stopped the listener.
            std::lock_guard lock(closingLock);
            // The lock spans both the check and the post, so stop cannot finish between them. The
            // posted task checks isClosing again, because stop may run after the post and before
            // the queue runs it.
            if (!closing) {
                commandQueue.post([weak = weak_from_this(), connection] {
                    auto self = weak.lock();
                    if (self && !self->isClosing() && self->onConnection) {
                        self->onConnection(connection);
                    }
                });
            }
        }
        // The next accept is issued whether or not the connection was handed over.
        accept();
    }

    /// Applies the limits to a new socket: the connection to hand over, or null when the
    /// socket was refused (and closed).
    std::shared_ptr<PeerConnection> admit(tcp::socket socket) {
        const auto remote = remoteEndpointOf(socket);
        // Every accepted socket takes the next id, refused ones included, starting at 1.
        const PeerAdmission::Id id = nextID++;
        const auto now = queueTime();
        // Once closing, no clock is read and a default-constructed Decision is used.
        const auto decision = now ? admission.admit(id, remote ? remote->host : std::string(), *now)
                                  : PeerAdmission::Decision{};
        if (!decision.admitted) {
            boost::system::error_code ignored;
            socket.close(ignored);
            return nullptr;
        }
        // The admission may pick an older held connection to drop for this one; closeHeld ignores
        // ids already gone.
        if (decision.evict) closeHeld(*decision.evict);
        // Connection events arrive on the connection's own strand and are posted to the
        // listener's, because admission and held are strand-only. The weak pointer keeps a
        // connection from holding the listener alive.
        auto observer = [weak = weak_from_this(), id](AcceptedPeerEvent event) {
            if (auto self = weak.lock()) {
                asio::post(self->strand, [self, id, event] { self->observed(id, event); });
            }
        };
        auto stream = std::make_unique<AcceptedPeerStream>(
            AcceptedPeerStream{std::move(socket), parameters, std::move(observer)});
        auto connection = std::make_shared<PeerConnection>(std::move(stream), commandQueue);
        // Held only weakly, so the listener never keeps a connection alive. The entry is erased on
        // its ended event.
        held[id] = connection;
        return connection;
    }

    /// The command queue's clock, which times the failure delays; none once the owner is
    /// done with the listener and may have destroyed the queue.
    std::optional<EventLoop::TimePoint> queueTime() const {
        // Under closingLock, so commandQueue.now() is never called after stop has set closing.
        std::lock_guard lock(closingLock);
        if (closing) return std::nullopt;
        return commandQueue.now();
    }

    void closeHeld(PeerAdmission::Id id) {
        const auto it = held.find(id);
        if (it == held.end()) return;
        // The lock fails when the connection was destroyed before its ended event arrived.
        if (auto connection = it->second.lock()) connection->close();
    }

    void observed(PeerAdmission::Id id, AcceptedPeerEvent event) {
        switch (event) {
            case AcceptedPeerEvent::handshakeDone:
                admission.handshakeDone(id);
                break;
            case AcceptedPeerEvent::authenticated:
                admission.authenticated(id);
                break;
            case AcceptedPeerEvent::ended:
                // Erased before the admission is told, so closeHeld can no longer reach this id. A
                // log line is written only while the queue clock is still available.
                held.erase(id);
                if (const auto now = queueTime()) {
                    if (auto line = admission.ended(id, *now)) DiagLog::log(*line);
                }
                break;
        }
    }

    const PeerTransportParameters parameters;
    PeerAdmission admission;                                          // strand only
    std::map<PeerAdmission::Id, std::weak_ptr<PeerConnection>> held;  // strand only
    PeerAdmission::Id nextID = 1;                                     // strand only
    // Must outlive the listener until stop; the closing flag guards every use after that.
    EventLoop& commandQueue;
    const OnConnection onConnection;
    asio::any_io_executor strand;
    tcp::acceptor acceptor;         // strand only
    asio::steady_timer retryTimer;  // strand only
    bool stopped = false;           // strand only
    // Called from the command queue's thread inside the posted handover, hence the lock.
    bool isClosing() const {
        std::lock_guard lock(closingLock);
        return closing;
    }

    mutable std::mutex closingLock;
    bool closing = false;  // guarded by closingLock: the owner is done, hand nothing over
};

// The same as the full overload with default PeerListenerLimits.
std::unique_ptr<PeerListener> PeerListener::listen(const std::string& bindAddress,
                                                   std::uint16_t port,
                                                   PeerTransportParameters parameters,
                                                   EventLoop& commandQueue,
                                                   OnConnection onConnection, std::string* error) {
    return listen(bindAddress, port, std::move(parameters), PeerListenerLimits{}, commandQueue,
                  std::move(onConnection), error);
}

std::unique_ptr<PeerListener> PeerListener::listen(const std::string& bindAddress,
                                                   std::uint16_t port,
                                                   PeerTransportParameters parameters,
                                                   PeerListenerLimits limits,
                                                   EventLoop& commandQueue,
                                                   OnConnection onConnection, std::string* error) {
    auto impl = std::make_shared<Impl>(std::move(parameters), limits, commandQueue,
                                       std::move(onConnection));
    // Binding happens before start, so a failed bind returns null with no accept ever posted, and
    // the Impl is freed here.
    if (!impl->bind(bindAddress, port, error)) return nullptr;
    impl->start();
    return std::make_unique<PeerListener>(std::move(impl));
}

PeerListener::PeerListener(std::shared_ptr<Impl> impl) : impl(std::move(impl)) {}

PeerListener::~PeerListener() {
    // The Impl may outlive this object while strand handlers still hold it; stop only makes them
    // wind down.
    impl->stop();
}

std::uint16_t PeerListener::port() const {
    // Written only by bind, before listen returned this object.
    return impl->boundPort;
}

}  // namespace velmora
