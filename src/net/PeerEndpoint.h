#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

/// @brief Where a peer connection goes: a WebSocket URL ("ws://10.0.0.5:4477/"), a plain host
/// and port, or a discovered service that is resolved to a host and port when connecting.
///
/// `description()` is stable text: the session compares endpoints by it (a rediscovered
/// machine is recognised when the descriptions match).
struct PeerEndpoint {
    enum class Kind : std::uint8_t { url, hostPort, service };

    /// A discovered service instance (name, type, domain and, when known, the interface it
    /// was seen on). The interface index identifies the interface; its name is for people and
    /// may be empty when the interface was already gone when the event arrived.
    struct Service {
        std::string name;
        std::string type;
        std::string domain;
        std::string interfaceName;
        int interfaceIndex = 0;  // 0: unknown

        bool operator==(const Service&) const = default;
    };

    Kind kind = Kind::hostPort;
    /// url and hostPort: the host as a name or an address, IPv6 without brackets (an interface
    /// scope such as "%eth0" stays on it). Empty for a service.
    std::string host;
    std::uint16_t port = 0;
    /// url: the scheme, "ws" or "wss", and the URL text.
    std::string scheme;
    std::string urlText;
    /// service: the instance to resolve.
    Service service;

    bool operator==(const PeerEndpoint&) const = default;

    static PeerEndpoint hostPort(std::string host, std::uint16_t port);
    /// Parses "ws://host:port/path" or "wss://...": a scheme, a host (an IPv6 address in
    /// brackets, or a name of URL-safe characters with valid percent escapes), an optional
    /// port and an optional path. Anything else (blanks, an empty host, a bad port, a bare
    /// IPv6 address, a zone inside brackets) is no URL.
    static std::optional<PeerEndpoint> url(std::string_view text);
    static PeerEndpoint discoveredService(Service service);

    /// "ws://10.0.0.5:4477/" for a URL; "10.0.0.5:4477" or "[fe80::1]:4477" for a host and
    /// port; "name.type.domain" for a service (with "%interface" when one is known).
    std::string description() const;

    /// The host as it goes into an HTTP Host header: IPv6 literals in brackets, scope removed.
    std::string hostHeader() const;
};

}  // namespace velmora
