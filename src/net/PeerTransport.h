#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "net/PeerEndpoint.h"
#include "platform/Bytes.h"

namespace velmora {

/// @brief The pre-shared-key TLS settings of a wss connection: TLS 1.2, one PSK cipher suite,
/// the PIN-derived key and the protocol's fixed identity. No certificate is involved.
struct PeerTLSOptions {
    /// TLS_PSK_WITH_AES_128_GCM_SHA256, IANA 0x00A8, as OpenSSL names it.
    static constexpr std::string_view cipherSuite = "PSK-AES128-GCM-SHA256";
    static constexpr std::uint16_t cipherSuiteCode = 0x00A8;

    Bytes presharedKey;       // 32 bytes; a secret: never logged
    std::string pskIdentity;  // the 21-character protocol constant
};

/// @brief Everything a connection (outgoing, or accepted by a listener) is opened with. Both
/// ends must agree on `tls`: a ws client cannot talk to a wss listener and the reverse, and
/// with different PINs the TLS handshake fails.
struct PeerTransportParameters {
    // TCP
    bool noDelay = true;
    bool keepAlive = true;
    std::chrono::seconds keepAliveIdle{5};      // before the first probe
    std::chrono::seconds keepAliveInterval{2};  // between probes
    int keepAliveCount = 3;                     // unanswered probes before the peer is dead
    /// Reuse of the local address (SO_REUSEADDR); matters for listeners.
    bool allowLocalEndpointReuse = true;
    /// IP traffic class for interactive video: DSCP AF41 (TOS byte 0x88).
    int trafficClass = 0x88;

    /// Present for wss.
    std::optional<PeerTLSOptions> tls;

    // WebSocket
    int webSocketVersion = 13;
    bool autoReplyPing = true;
    std::size_t maximumMessageSize = 16'777'216;  // 16 MiB: exactly this is accepted
    /// The WebSocket library's own write buffer, for the frames it writes itself (upgrade,
    /// pongs, close). Data messages are framed and masked by the channel, whole, and bypass it.
    std::size_t writeBufferBytes = 65'536;

    /// Limit on connecting, the TLS handshake and the WebSocket upgrade (and the closing
    /// handshake), so a peer that accepts TCP and then says nothing does not hang a
    /// connection or a listener slot for the TCP retry time.
    std::chrono::seconds handshakeTimeout{30};
    /// When set, a connection that receives nothing for this long is closed; halfway through
    /// it is pinged, and the pong counts as something received. Listeners set it for the
    /// connections they accept; the console's own connections go without.
    std::optional<std::chrono::milliseconds> idleTimeout;

    bool isTLS() const { return tls.has_value(); }
};

/// @brief How a control connection is carried: the service type students advertise, their
/// default port, endpoints and connection parameters. No state: every call reads the current
/// classroom settings, so a change of PIN or switch applies to connections opened later.
class PeerTransport {
  public:
    static constexpr std::string_view serviceType = "_classroom-ctrl._tcp.";
    static constexpr std::uint16_t defaultPort = 4477;

    /// A WebSocket URL endpoint for a host: trimmed, an IPv6 literal bracketed once, port 0
    /// replaced by 4477, scheme wss when encryption is on now. When that text is not a valid
    /// URL (an IPv6 address with a scope, a host with blanks inside), the plain host-and-port
    /// endpoint of the trimmed host.
    static PeerEndpoint endpoint(std::string_view host, std::uint16_t port = defaultPort);

    /// The parameters for one new connection or listener, with TLS-PSK when encryption is on
    /// and a PIN is set.
    static PeerTransportParameters webSocketParameters();

    /// Resolves a discovered service to a host-and-port endpoint, or none. Avahi's resolver
    /// (avahiServiceResolver) unless a test installs another; an empty one restores it.
    using ServiceResolver = std::function<void(const PeerEndpoint& service,
                                               std::function<void(std::optional<PeerEndpoint>)>)>;
    static void setServiceResolver(ServiceResolver resolver);
    static ServiceResolver serviceResolver();
};

}  // namespace velmora
