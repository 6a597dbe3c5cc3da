/*
 * Builds Boost.Asio SSL contexts for TLS-PSK without certificates. A holder owns both the PSK
 * material and the context, and the material's address goes into an SSL_CTX ex-data slot. The
 * client and server callbacks look up that slot from each SSL object. The returned pointer aliases
 * the holder, so the material lives exactly as long as someone holds the context.
 */
#include "net/PeerTLS.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <cstring>
#include <string>

namespace velmora {
namespace {

/// The key and identity a context answers with; owned next to the context.
struct PSKMaterial {
    Bytes key;
    std::string identity;

    // OPENSSL_cleanse wipes the key bytes before they are freed.
    ~PSKMaterial() {
        if (!key.empty()) OPENSSL_cleanse(key.data(), key.size());
    }
};

struct TLSContextHolder {
    explicit TLSContextHolder(bool server)
        : context(server ? boost::asio::ssl::context::tls_server
                         : boost::asio::ssl::context::tls_client) {}

    // Declared before the context, so it is destroyed after it and the callbacks never see freed
    // material.
    PSKMaterial material;
    boost::asio::ssl::context context;
};

int materialIndex() {
    // Allocated once per process; the function-local static makes the first call thread-safe.
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

const PSKMaterial* materialOf(SSL* ssl) {
    return static_cast<const PSKMaterial*>(
        SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), materialIndex()));
}

unsigned int clientPSK(SSL* ssl, const char* /*hint*/, char* identity,
                       unsigned int maxIdentityLength, unsigned char* psk,
                       unsigned int maxPSKLength) {
    const PSKMaterial* material = materialOf(ssl);
    // The identity is copied with its terminating NUL, so a 21-character identity needs
    // maxIdentityLength of at least 22. Returning 0 makes OpenSSL fail the handshake.
    if (material == nullptr || material->identity.size() + 1 > maxIdentityLength ||
        material->key.size() > maxPSKLength) {
        return 0;
    }
    std::memcpy(identity, material->identity.c_str(), material->identity.size() + 1);
    std::memcpy(psk, material->key.data(), material->key.size());
    return static_cast<unsigned int>(material->key.size());
}

unsigned int serverPSK(SSL* ssl, const char* identity, unsigned char* psk,
                       unsigned int maxPSKLength) {
    const PSKMaterial* material = materialOf(ssl);
    // Only the protocol's identity is known; anything else fails the handshake.
    if (material == nullptr || identity == nullptr || material->identity != identity ||
        material->key.size() > maxPSKLength) {
        return 0;
    }
    std::memcpy(psk, material->key.data(), material->key.size());
    return static_cast<unsigned int>(material->key.size());
}

}  // namespace

std::shared_ptr<boost::asio::ssl::context> makePeerTLSContext(const PeerTLSOptions& options,
                                                              bool server) {
    auto holder = std::make_shared<TLSContextHolder>(server);
    holder->material.key = options.presharedKey;
    holder->material.identity = options.pskIdentity;

    SSL_CTX* ctx = holder->context.native_handle();
    // Equal minimum and maximum pin the protocol to TLS 1.2. Any refused setting yields null and
    // frees the holder.
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(ctx, std::string(PeerTLSOptions::cipherSuite).c_str()) != 1 ||
        SSL_CTX_set_ex_data(ctx, materialIndex(), &holder->material) != 1) {
        return nullptr;
    }
    // With PSK there is no certificate to verify.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    if (server) {
        SSL_CTX_set_psk_server_callback(ctx, serverPSK);
    } else {
        SSL_CTX_set_psk_client_callback(ctx, clientPSK);
    }
    // Aliasing constructor: it shares the holder's ownership but points at its context.
    return std::shared_ptr<boost::asio::ssl::context>(holder, &holder->context);
}

}  // namespace velmora
