#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "net/PeerAdmission.h"
#include "net/PeerConnection.h"
#include "net/PeerTransport.h"
#include "platform/EventLoop.h"

namespace velmora {

/// @brief Accepts peer connections on a TCP port: each accepted socket becomes a server-mode
/// PeerConnection (not started) handed to `onConnection` on the command queue. The TLS choice
/// comes from the parameters, so a ws listener refuses a wss client and the reverse, and a
/// TLS listener accepts only clients holding the same PIN.
///
/// The listener protects itself within its limits (see PeerListenerLimits): it holds at most
/// so many connections, dropping the oldest that has not authenticated for a newcomer; it
/// refuses a source with too many handshakes in progress; it makes a source that keeps
/// failing handshakes wait longer and longer, and logs it; and the connections it accepts end
/// when they fall silent. A refused connection is closed at once and never handed over.
class PeerListener {
  public:
    using OnConnection = std::function<void(std::shared_ptr<PeerConnection>)>;

    /// Listens at `bindAddress` ("::" listens on IPv6 and IPv4 where the system allows, else
    /// IPv4 only) on `port` (0: any free port). Null when the address cannot be bound; the
    /// reason goes to `error` when given.
    static std::unique_ptr<PeerListener> listen(const std::string& bindAddress, std::uint16_t port,
                                                PeerTransportParameters parameters,
                                                EventLoop& commandQueue, OnConnection onConnection,
                                                std::string* error = nullptr);
    /// The same with other limits. The command queue's clock times the failure delays.
    static std::unique_ptr<PeerListener> listen(const std::string& bindAddress, std::uint16_t port,
                                                PeerTransportParameters parameters,
                                                PeerListenerLimits limits, EventLoop& commandQueue,
                                                OnConnection onConnection,
                                                std::string* error = nullptr);

    /// Stops accepting; connections already handed over live on. Destroy it on the command
    /// queue: nothing is handed over after that.
    ~PeerListener();
    PeerListener(const PeerListener&) = delete;
    PeerListener& operator=(const PeerListener&) = delete;

    /// The bound port (the chosen one when 0 was asked for).
    std::uint16_t port() const;

    class Impl;
    explicit PeerListener(std::shared_ptr<Impl> impl);

  private:
    std::shared_ptr<Impl> impl;
};

}  // namespace velmora
