/*
 * Reads, writes and checks detached Ed25519 release signatures with OpenSSL. parse requires the
 * header line, takes the signer and signature fields each exactly once, decodes their hex and
 * checks both sizes; serialize writes the same three lines back. verifies builds a key from the
 * raw signer bytes and runs a one-shot DigestVerify over the message. parsePublicKey accepts raw
 * hex or a PEM block, and fingerprint hashes a raw key. OpenSSL objects are held in unique_ptr
 * with matching deleters, so every early return frees them.
 */
#include "app/ReleaseSignature.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "app/PasswordHasher.h"

namespace velmora {
namespace {

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    // For " ab\n", first is 1 and last is 2, giving "ab".
    return text.substr(first, last - first + 1);
}

/// Splits "key value" lines; returns the value of `key`, if present exactly once.
std::optional<std::string_view> field(std::string_view text, std::string_view key) {
    std::optional<std::string_view> found;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        // The key must be followed by a space, so "signerX …" and a bare "signer" do not match;
        // lines are trimmed first, so CRLF endings still work.
        if (line.size() > key.size() && line.substr(0, key.size()) == key &&
            line[key.size()] == ' ') {
            // A second matching line makes the field absent, so an ambiguous file is rejected.
            if (found) return std::nullopt;
            found = trim(line.substr(key.size() + 1));
        }
    }
    return found;
}

}  // namespace

std::string ReleaseSignature::toHex(ByteSpan bytes) {
    return hexString(bytes);
}

std::optional<Bytes> ReleaseSignature::fromHex(std::string_view hex) {
    // Unlike bytesFromHex there is no trimming; empty text gives an engaged empty buffer, which
    // the callers' size checks then reject.
    if (hex.size() % 2 != 0) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Bytes out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = nibble(hex[i]);
        const int lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
    }
    return out;
}

std::optional<ReleaseSignature> ReleaseSignature::parse(std::string_view text) {
    // Only the first line is compared, trimmed; without a newline the whole text is taken as that
    // line.
    if (trim(text.substr(0, text.find('\n'))) != header) return std::nullopt;
    const auto signerField = field(text, "signer");
    const auto signatureField = field(text, "signature");
    constexpr std::string_view scheme = "ed25519:";
    if (!signerField || !signatureField || signerField->substr(0, scheme.size()) != scheme) {
        return std::nullopt;
    }
    auto signer = fromHex(signerField->substr(scheme.size()));
    auto signature = fromHex(*signatureField);
    // Sixty-four hex digits give the 32-byte key and 128 give the 64-byte signature; any other
    // length fails.
    if (!signer || !signature || signer->size() != publicKeySize ||
        signature->size() != signatureSize) {
        return std::nullopt;
    }
    return ReleaseSignature{std::move(*signer), std::move(*signature)};
}

std::string ReleaseSignature::serialize() const {
    // These are the same three lines parse reads back.
    return std::string(header) + "\nsigner ed25519:" + toHex(signer) + "\nsignature " +
           toHex(signature) + "\n";
}

bool ReleaseSignature::verifies(ByteSpan message) const {
    // The sizes are checked again because the fields are public and may have been set without
    // parse.
    if (signer.size() != publicKeySize || signature.size() != signatureSize) return false;
    PkeyPtr key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, signer.data(), signer.size()));
    std::unique_ptr<EVP_MD_CTX, MdContextDeleter> context(EVP_MD_CTX_new());
    if (!key || !context) return false;
    // Ed25519 signs the whole message (no pre-hash), so there is no digest to name.
    if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        return false;
    }
    // Only a return of 1 counts; both a mismatch and an internal error give false.
    return EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(),
                            message.size()) == 1;
}

std::string ReleaseSignature::fingerprint(ByteSpan rawPublicKey) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(rawPublicKey.data(), rawPublicKey.size(), digest, &length, EVP_sha256(),
                   nullptr) != 1) {
        return {};
    }
    // A SHA-256 digest has 32 bytes, so the result is 8 + 64 = 72 characters; a digest failure
    // gives empty text.
    return "ed25519:" + toHex(ByteSpan(digest, length));
}

std::optional<Bytes> ReleaseSignature::parsePublicKey(std::string_view pemOrHex) {
    const std::string_view text = trim(pemOrHex);
    if (text.empty()) return std::nullopt;
    // Text without "-----BEGIN" is taken as hex and must decode to exactly 32 bytes.
    if (text.find("-----BEGIN") == std::string_view::npos) {
        auto raw = fromHex(text);
        if (!raw || raw->size() != publicKeySize) return std::nullopt;
        return raw;
    }
    std::unique_ptr<BIO, BioDeleter> bio(
        BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) return std::nullopt;
    PkeyPtr key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    ERR_clear_error();  // a bad block leaves reasons on this thread's queue; we only need "no"
    // A PEM block holding any other key type, such as RSA, is rejected.
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return std::nullopt;
    Bytes raw(publicKeySize);
    size_t length = raw.size();
    // The length must come back as exactly 32 bytes, or the key is refused.
    if (EVP_PKEY_get_raw_public_key(key.get(), raw.data(), &length) != 1 ||
        length != publicKeySize) {
        return std::nullopt;
    }
    return raw;
}

}  // namespace velmora
