/*
 * Builds the three kinds of PeerEndpoint, parses WebSocket URL text into one, and renders
 * endpoints as text. url() splits the text at "://", then the rest at the first '/', then the
 * authority into host and port: a bracketed IPv6 literal, or a registered name split at its last
 * colon. description() and hostHeader() both put brackets round any host that contains a colon.
 */
#include "net/PeerEndpoint.h"

#include <cctype>
#include <charconv>

namespace velmora {
namespace {

bool isHexDigit(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

/// A registered name of URL host characters: unreserved, sub-delimiters and percent escapes.
bool isValidRegName(std::string_view host) {
    if (host.empty()) return false;
    for (std::size_t i = 0; i < host.size(); ++i) {
        const char c = host[i];
        if (std::isalnum(static_cast<unsigned char>(c))) continue;
        if (std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos) continue;
        // A '%' counts only as an escape with two hex digits after it, which i += 2 skips: "a%2F"
        // passes, while "a%2" and "a%zz" fail.
        if (c == '%' && i + 2 < host.size() && isHexDigit(host[i + 1]) && isHexDigit(host[i + 2])) {
            i += 2;
            continue;
        }
        return false;
    }
    return true;
}

/// The inside of "[...]": hex digits, colons and dots (an embedded IPv4 tail). A zone is not
/// valid URL text ("%" must start an escape), so such an address falls back to host and port.
bool isValidIPv6Literal(std::string_view host) {
    if (host.find(':') == std::string_view::npos) return false;
    for (char c : host) {
        if (!isHexDigit(c) && c != ':' && c != '.') return false;
    }
    return true;
}

std::string bracketed(std::string_view host) {
    if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]";
    return std::string(host);
}

}  // namespace

PeerEndpoint PeerEndpoint::hostPort(std::string host, std::uint16_t port) {
    PeerEndpoint endpoint;
    endpoint.kind = Kind::hostPort;
    endpoint.host = std::move(host);
    endpoint.port = port;
    return endpoint;
}

std::optional<PeerEndpoint> PeerEndpoint::url(std::string_view text) {
    const auto schemeEnd = text.find("://");
    // schemeEnd == 0 rejects text such as "://host" that has no scheme.
    if (schemeEnd == std::string_view::npos || schemeEnd == 0) return std::nullopt;
    const std::string_view scheme = text.substr(0, schemeEnd);
    for (char c : scheme) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
            return std::nullopt;
        }
    }
    std::string_view rest = text.substr(schemeEnd + 3);
    const auto pathStart = rest.find('/');
    const std::string_view authority = rest.substr(0, pathStart);
    const std::string_view path =
        pathStart == std::string_view::npos ? std::string_view{} : rest.substr(pathStart);
    for (char c : path) {
        if (std::isspace(static_cast<unsigned char>(c)) ||
            std::iscntrl(static_cast<unsigned char>(c)))
            return std::nullopt;
    }

    std::string_view host;
    std::string_view portText;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        if (!isValidIPv6Literal(host)) return std::nullopt;
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            portText = after.substr(1);
        }
    } else {
        // The last colon splits host from port, so "host:4477" gives "host" and "4477"; an
        // unbracketed IPv6 address leaves colons in the host, and an empty authority leaves an
        // empty host, both rejected by isValidRegName.
        const auto colon = authority.rfind(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
        if (!isValidRegName(host)) return std::nullopt;
    }

    std::uint16_t port = 0;
    if (!portText.empty()) {
        // Parsing straight into uint16_t rejects "70000" as out of range, and the end check
        // rejects trailing text such as "44x".
        const auto [end, error] =
            std::from_chars(portText.data(), portText.data() + portText.size(), port);
        if (error != std::errc{} || end != portText.data() + portText.size()) return std::nullopt;
    } else {
        port = scheme == "wss" ? 443 : 80;
    }

    PeerEndpoint endpoint;
    endpoint.kind = Kind::url;
    endpoint.host = std::string(host);
    endpoint.port = port;
    endpoint.scheme = std::string(scheme);
    // The full text is kept so description() returns the URL exactly as given.
    endpoint.urlText = std::string(text);
    return endpoint;
}

PeerEndpoint PeerEndpoint::discoveredService(Service service) {
    PeerEndpoint endpoint;
    endpoint.kind = Kind::service;
    endpoint.service = std::move(service);
    return endpoint;
}

std::string PeerEndpoint::description() const {
    switch (kind) {
        case Kind::url:
            return urlText;
        case Kind::hostPort:
            // A host keeps any scope here: "fe80::1%eth0" on port 4477 gives
            // "[fe80::1%eth0]:4477".
            return bracketed(host) + ":" + std::to_string(port);
        case Kind::service: {
            std::string text = service.name + "." + service.type + "." + service.domain;
            if (!service.interfaceName.empty()) text += "%" + service.interfaceName;
            return text;
        }
    }
    return {};
}

std::string PeerEndpoint::hostHeader() const {
    std::string_view bare = host;
    // The scope is cut only when the host also has a colon, so "fe80::1%eth0" becomes "[fe80::1]"
    // while a name without colons is returned unchanged.
    if (const auto scope = bare.find('%');
        scope != std::string_view::npos && bare.find(':') != std::string_view::npos) {
        bare = bare.substr(0, scope);
    }
    return bracketed(bare);
}

}  // namespace velmora
