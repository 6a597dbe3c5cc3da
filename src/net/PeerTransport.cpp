/*
 * Builds endpoints and connection parameters from the current ClassroomAuth settings on each call.
 * It keeps a process-wide replaceable service resolver under a mutex, falling back to Avahi's.
 */
#include "net/PeerTransport.h"

#include <mutex>

#include "net/PeerBrowser.h"
#include "protocol/ClassroomAuth.h"
#include "protocol/TextTrim.h"

namespace velmora {
namespace {

std::mutex resolverMutex;
PeerTransport::ServiceResolver installedResolver;  // guarded by resolverMutex

}  // namespace

PeerEndpoint PeerTransport::endpoint(std::string_view host, std::uint16_t port) {
    // Port 0 means the default, 4477.
    if (port == 0) port = defaultPort;
    const std::string trimmed(trimmedWhitespaceAndNewlines(host));
    std::string urlHost = trimmed;
    // A colon marks an IPv6 literal: "fe80::1" becomes "[fe80::1]", while an already bracketed
    // host is left as is.
    if (trimmed.find(':') != std::string::npos && !trimmed.starts_with("[")) {
        urlHost = "[" + trimmed + "]";
    }
    const std::string scheme = ClassroomAuth::isTLSEnabled() ? "wss" : "ws";
    const std::string text = scheme + "://" + urlHost + ":" + std::to_string(port) + "/";
    if (auto url = PeerEndpoint::url(text)) return *url;
    // A host the caller bracketed itself is still an address to connect to.
    std::string bare = trimmed;
    // For example "[::1]" becomes "::1" for the host-and-port form.
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') {
        bare = bare.substr(1, bare.size() - 2);
    }
    return PeerEndpoint::hostPort(bare, port);
}

PeerTransportParameters PeerTransport::webSocketParameters() {
    PeerTransportParameters parameters;
    if (ClassroomAuth::isTLSEnabled()) {
        if (auto pin = ClassroomAuth::classroomPIN()) {
            // TLS is set only when encryption is on and a PIN exists; otherwise the parameters
            // stay plain ws.
            parameters.tls = PeerTLSOptions{ClassroomAuth::derivedKeyData(*pin),
                                            std::string(ClassroomAuth::pskIdentity)};
        }
    }
    return parameters;
}

void PeerTransport::setServiceResolver(ServiceResolver resolver) {
    std::lock_guard lock(resolverMutex);
    installedResolver = std::move(resolver);
}

PeerTransport::ServiceResolver PeerTransport::serviceResolver() {
    {
        std::lock_guard lock(resolverMutex);
        // A copy is returned under the lock; an empty installed resolver falls through to Avahi's.
        if (installedResolver) return installedResolver;
    }
    return avahiServiceResolver();
}

}  // namespace velmora
