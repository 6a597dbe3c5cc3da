#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Bytes.h"

namespace velmora {

/// @brief The detached Ed25519 signature of a release archive, the ".sig" asset beside it.
/// scripts/release writes it as three lines of text:
///
///     velmora-release-signature 1
///     signer ed25519:<the signer's raw 32-byte public key, 64 hex digits>
///     signature <the 64-byte Ed25519 signature of the archive's bytes, 128 hex digits>
///
/// The signer line lets a verifier tell a tampered archive (the signature does not verify)
/// from one signed by another key (it verifies, but the signer is not the expected one).
struct ReleaseSignature {
    static constexpr std::size_t publicKeySize = 32;
    static constexpr std::size_t signatureSize = 64;
    static constexpr std::string_view header = "velmora-release-signature 1";

    Bytes signer;     // raw Ed25519 public key
    Bytes signature;  // raw Ed25519 signature

    static std::optional<ReleaseSignature> parse(std::string_view text);
    std::string serialize() const;

    /// True when `signature` is a valid Ed25519 signature by `signer` over `message`.
    bool verifies(ByteSpan message) const;

    /// The signer identity: "ed25519:" + the SHA-256 of the raw public key in lower-case hex.
    static std::string fingerprint(ByteSpan rawPublicKey);
    /// The raw 32 key bytes from a PEM "PUBLIC KEY" block or from 64 hex digits.
    static std::optional<Bytes> parsePublicKey(std::string_view pemOrHex);

    static std::string toHex(ByteSpan bytes);
    static std::optional<Bytes> fromHex(std::string_view hex);
};

}  // namespace velmora
