#pragma once

// Internal to net/: OpenSSL contexts for the TLS-PSK transport.

#include <boost/asio/ssl/context.hpp>

#include <memory>

#include "net/PeerTransport.h"

namespace velmora {

/// A TLS 1.2-only context offering exactly PSK-AES128-GCM-SHA256 with the options' key and
/// identity, and no certificates. A server context accepts only the configured identity.
/// Null when OpenSSL refuses the settings.
std::shared_ptr<boost::asio::ssl::context> makePeerTLSContext(const PeerTLSOptions& options,
                                                              bool server);

}  // namespace velmora
