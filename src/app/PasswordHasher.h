#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Bytes.h"

namespace velmora {

/// Two lowercase hexadecimal digits per byte, no separators.
std::string hexString(ByteSpan bytes);

/// The bytes written as hexadecimal digits (either case) after trimming surrounding white space
/// and line breaks. An odd number of digits or any character that is not a hexadecimal digit
/// gives an empty buffer, as does empty text.
Bytes bytesFromHex(std::string_view text);

/// @brief One-call SHA-256.
struct SHA256Digest {
    static constexpr std::size_t length = 32;
    static std::array<std::uint8_t, length> hash(ByteSpan data);
};

/// @brief Turns the admin password into a salted PBKDF2-HMAC-SHA256 record and checks a typed
/// password against one. The record is self-describing:
///   "pbkdf2-sha256$" iterations "$" 32 hex digits of salt "$" 64 hex digits of key
/// (118 characters at the default count). It also checks the older record form, a single
/// salted SHA-256 kept with its salt, so a password stored by an earlier version still works.
/// Stateless; every malformed record simply fails verification, nothing throws.
class PasswordHasher {
  public:
    static constexpr std::uint32_t defaultIterations = 210'000;
    static constexpr std::size_t saltLength = 16;
    static constexpr std::size_t keyLength = 32;
    static constexpr std::string_view scheme = "pbkdf2-sha256";

    /// A new record with a fresh random salt. Empty text only if the system's random generator
    /// or the key derivation fails; such a record never verifies.
    static std::string makeHash(std::string_view password,
                                std::uint32_t iterations = defaultIterations);
    static bool verify(std::string_view password, std::string_view storedHash);
    /// True when the text begins with "pbkdf2-sha256$".
    static bool isModernHash(std::string_view storedHash);
    /// SHA-256 of the salt followed by the password, against the stored hexadecimal digest.
    static bool verifyLegacySHA256(std::string_view password, ByteSpan salt,
                                   std::string_view storedHex);

    /// keyLength bytes of PBKDF2-HMAC-SHA256; empty when the primitive reports an error (an
    /// iteration count beyond what it takes, 2^31 − 1, is one), which never verifies.
    static Bytes pbkdf2(std::string_view password, ByteSpan salt, std::uint32_t iterations);
    /// Different lengths are unequal at once; equal lengths are compared without early exit.
    static bool constantTimeEquals(ByteSpan a, ByteSpan b);
};

}  // namespace velmora
