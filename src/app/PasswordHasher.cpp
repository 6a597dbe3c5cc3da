/*
 * Builds and checks password records with OpenSSL. makeHash draws a random salt, derives a key
 * with pbkdf2 and writes scheme, iteration count, salt hex and key hex joined by '$'. verify
 * splits such a record back into its four fields, parses the count and both hex fields, derives
 * the key again and compares it with constantTimeEquals. verifyLegacySHA256 handles the older form
 * with a single SHA256Digest of salt plus password. Derived keys and hashed inputs are wiped with
 * OPENSSL_cleanse once they have been used.
 */
#include "app/PasswordHasher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <climits>
#include <vector>

#include "protocol/TextTrim.h"

namespace velmora {
namespace {

// Gives -1 for any character that is not a hex digit, so callers reject bad input with one sign
// test.
int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Splits on every separator, keeping empty fields ("a$$b" has three).
std::vector<std::string_view> splitFields(std::string_view text, char separator) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) {
            fields.push_back(text.substr(start));
            return fields;
        }
        fields.push_back(text.substr(start, end - start));
        // A trailing separator still yields a last empty field: "a$" gives "a" and "".
        start = end + 1;
    }
}

// A non-zero unsigned 32-bit decimal count, digits only.
std::optional<std::uint32_t> parseIterations(std::string_view text) {
    std::uint32_t value = 0;
    const auto* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value);
    // from_chars accepts no sign or white space and reports values above 4294967295 as out of
    // range; "210000" passes, while "12x" stops at 'x', so ptr != end and the text is rejected.
    if (text.empty() || result.ec != std::errc() || result.ptr != end || value == 0) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

// The high nibble comes first: byte 0xA5 becomes "a5".
std::string hexString(ByteSpan bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0F]);
    }
    return text;
}

Bytes bytesFromHex(std::string_view text) {
    const std::string_view digits = trimmedWhitespaceAndNewlines(text);
    // Rejecting an odd length here keeps digits[i + 1] in range inside the loop.
    if (digits.size() % 2 != 0) return {};
    Bytes bytes;
    bytes.reserve(digits.size() / 2);
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        const int high = hexDigitValue(digits[i]);
        const int low = hexDigitValue(digits[i + 1]);
        if (high < 0 || low < 0) return {};
        // For "a5", high is 10 and low is 5, giving 0xA5.
        bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return bytes;
}

std::array<std::uint8_t, SHA256Digest::length> SHA256Digest::hash(ByteSpan data) {
    // The static is initialised only once, so every later call reuses the same fetched algorithm.
    static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    std::array<std::uint8_t, length> digest{};
    unsigned written = 0;
    if (sha256 == nullptr ||
        EVP_Digest(data.data(), data.size(), digest.data(), &written, sha256, nullptr) != 1 ||
        written != length) {
        // Cannot happen with a working libcrypto; an all-zero digest matches no stored one.
        digest.fill(0);
    }
    return digest;
}

Bytes PasswordHasher::pbkdf2(std::string_view password, ByteSpan salt, std::uint32_t iterations) {
    // The OpenSSL call takes int lengths and an int count, so larger values would wrap when cast;
    // they and a zero count give an empty key, which verify treats as a failure.
    if (iterations == 0 || iterations > static_cast<std::uint32_t>(INT_MAX) ||
        salt.size() > static_cast<std::size_t>(INT_MAX) ||
        password.size() > static_cast<std::size_t>(INT_MAX)) {
        return {};
    }
    Bytes key(keyLength);
    const int ok =
        PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                          static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                          static_cast<int>(key.size()), key.data());
    if (ok != 1) return {};
    return key;
}

bool PasswordHasher::constantTimeEquals(ByteSpan a, ByteSpan b) {
    if (a.size() != b.size()) return false;
    // Two empty spans count as equal without CRYPTO_memcmp being called.
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string PasswordHasher::makeHash(std::string_view password, std::uint32_t iterations) {
    std::array<std::uint8_t, saltLength> salt{};
    // A failed random draw gives an empty record rather than a record with a predictable salt.
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) return {};
    Bytes key = pbkdf2(password, salt, iterations);
    if (key.empty()) return {};
    // With 1000 iterations the record is 13 + 1 + 4 + 1 + 32 + 1 + 64 = 116 characters.
    std::string record = std::string(scheme) + "$" + std::to_string(iterations) + "$" +
                         hexString(salt) + "$" + hexString(key);
    // The raw key is wiped here; only its hex copy inside the record survives.
    OPENSSL_cleanse(key.data(), key.size());
    return record;
}

bool PasswordHasher::verify(std::string_view password, std::string_view storedHash) {
    const auto fields = splitFields(storedHash, '$');
    // Exactly four fields are required, so an extra or missing '$' fails before any parsing.
    if (fields.size() != 4 || fields[0] != scheme) return false;
    const auto iterations = parseIterations(fields[1]);
    if (!iterations) return false;
    const Bytes salt = bytesFromHex(fields[2]);
    const Bytes storedKey = bytesFromHex(fields[3]);
    // A stored key of the wrong length is not rejected here, but it fails in constantTimeEquals
    // because derived always has keyLength bytes.
    if (salt.empty() || storedKey.empty()) return false;
    Bytes derived = pbkdf2(password, salt, *iterations);
    const bool equal = !derived.empty() && constantTimeEquals(derived, storedKey);
    OPENSSL_cleanse(derived.data(), derived.size());
    return equal;
}

bool PasswordHasher::isModernHash(std::string_view storedHash) {
    // The trailing '$' keeps a text like "pbkdf2-sha256x" from counting as modern.
    return storedHash.starts_with(std::string(scheme) + "$");
}

bool PasswordHasher::verifyLegacySHA256(std::string_view password, ByteSpan salt,
                                        std::string_view storedHex) {
    // The salt bytes come first and the password bytes follow; the digest is taken once over both.
    Bytes input(salt.begin(), salt.end());
    appendText(input, password);
    const auto digest = SHA256Digest::hash(input);
    OPENSSL_cleanse(input.data(), input.size());
    // Malformed storedHex decodes to an empty buffer, so the length check in constantTimeEquals
    // fails it.
    return constantTimeEquals(digest, bytesFromHex(storedHex));
}

}  // namespace velmora
