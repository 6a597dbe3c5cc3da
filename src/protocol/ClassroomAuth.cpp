/*
 * Authenticates classroom commands with an HMAC-SHA256 tag keyed by a SHA-256 hash of a domain
 * prefix plus the classroom PIN. The PIN comes from a command-line argument, or else from the
 * shared settings. The tagged text joins command type, sender, payload and a time-window number
 * with '|', and the tag is the base64 text of the 32-byte MAC. verify lets every message through
 * when no PIN is set. Otherwise it refuses a message whose window is too far from the local clock
 * and checks the tag against the message's window and its two neighbours.
 */
#include "protocol/ClassroomAuth.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <charconv>
#include <cmath>
#include <memory>

#include "platform/Clock.h"
#include "platform/ProcessArgs.h"
#include "platform/Settings.h"
#include "protocol/CommandMessage.h"
#include "protocol/TextTrim.h"

namespace velmora {
namespace {

// These deleters let unique_ptr free the OpenSSL objects on every return path.
struct MDDeleter {
    void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
struct MACDeleter {
    void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct MACContextDeleter {
    void operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
};
using MACContext = std::unique_ptr<EVP_MAC_CTX, MACContextDeleter>;

// OpenSSL 3 looks algorithms up by name, and the lookup costs more than hashing a short
// message, so SHA-256 and HMAC are fetched once for the process. Passing the digest name to
// every HMAC context would repeat the lookup, so a template context is set up once and copied:
// it is keyed with zeros, because only a keyed HMAC context can be copied, and every copy is
// keyed afresh before use. The template holds no secret.
struct Algorithms {
    // A failed fetch leaves a null pointer. Every user checks for it, so a missing algorithm makes
    // key and tag computation fail.
    std::unique_ptr<EVP_MD, MDDeleter> sha256{EVP_MD_fetch(nullptr, "SHA256", nullptr)};
    std::unique_ptr<EVP_MAC, MACDeleter> hmac{EVP_MAC_fetch(nullptr, "HMAC", nullptr)};
    // hmac is declared before hmacTemplate, so it is fetched before makeTemplate uses it.
    MACContext hmacTemplate = makeTemplate(hmac.get());

    static MACContext makeTemplate(EVP_MAC* mac) {
        if (mac == nullptr) return nullptr;
        MACContext context(EVP_MAC_CTX_new(mac));
        if (!context) return nullptr;
        // The array is writable because OSSL_PARAM_construct_utf8_string takes a non-const buffer,
        // and a length of 0 lets OpenSSL measure the string.
        char digestName[] = "SHA256";
        const OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
            OSSL_PARAM_construct_end()};
        const std::array<unsigned char, ClassroomAuth::derivedKeyLength> zeros{};
        if (EVP_MAC_init(context.get(), zeros.data(), zeros.size(), params) != 1) return nullptr;
        return context;
    }
};

const Algorithms& algorithms() {
    // Built once on first use; the initialisation of a function-local static is thread-safe.
    static const Algorithms fetched;
    return fetched;
}

using DerivedKey = std::array<unsigned char, ClassroomAuth::derivedKeyLength>;

// The key lives on the stack only for one computation and is wiped afterwards.
struct ScopedKey {
    DerivedKey bytes{};
    bool ok = false;
    explicit ScopedKey(std::string_view pin) {
        const auto& algs = algorithms();
        std::string material;
        material.reserve(ClassroomAuth::domainSeparationPrefix.size() + pin.size());
        material += ClassroomAuth::domainSeparationPrefix;
        material += pin;
        unsigned length = 0;
        // ok requires both a successful digest and a full-length key. Callers check ok before they
        // use bytes.
        ok = algs.sha256 &&
             EVP_Digest(material.data(), material.size(), bytes.data(), &length, algs.sha256.get(),
                        nullptr) == 1 &&
             length == bytes.size();
        // The PIN copy is wiped whether or not hashing worked.
        OPENSSL_cleanse(material.data(), material.size());
    }
    ~ScopedKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
    // The type cannot be copied, so no copy of the key is left unwiped.
    ScopedKey(const ScopedKey&) = delete;
    ScopedKey& operator=(const ScopedKey&) = delete;
};

// A context keyed with the derived key, ready for one message or to be copied for several.
// Freeing it wipes the key state.
MACContext keyedHMAC(const ScopedKey& key) {
    const auto& algs = algorithms();
    if (!key.ok || !algs.hmacTemplate) return nullptr;
    // The copy of the zero-keyed template keeps its SHA-256 digest setting, and the init without
    // params only swaps in the real key.
    MACContext context(EVP_MAC_CTX_dup(algs.hmacTemplate.get()));
    if (!context || EVP_MAC_init(context.get(), key.bytes.data(), key.bytes.size(), nullptr) != 1) {
        return nullptr;
    }
    return context;
}

std::optional<std::string> tagWithKey(const EVP_MAC_CTX* keyed, std::string_view text) {
    // Each tag works on its own copy, so the keyed context stays unfinalized and can serve several
    // windows, as verify needs.
    MACContext context(EVP_MAC_CTX_dup(keyed));
    if (!context) return std::nullopt;
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    std::size_t macLength = 0;
    if (EVP_MAC_update(context.get(), reinterpret_cast<const unsigned char*>(text.data()),
                       text.size()) != 1 ||
        EVP_MAC_final(context.get(), mac.data(), &macLength, mac.size()) != 1 || macLength != 32) {
        return std::nullopt;
    }
    // One extra byte holds the terminator that EVP_EncodeBlock writes; the returned string leaves
    // it out.
    std::array<unsigned char, ClassroomAuth::authTagLength + 1> base64{};
    const int written = EVP_EncodeBlock(base64.data(), mac.data(), static_cast<int>(macLength));
    if (written != static_cast<int>(ClassroomAuth::authTagLength)) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(base64.data()), ClassroomAuth::authTagLength);
}

// Equal tags compare in constant time, so a forger learns nothing from how long a refusal took.
bool sameTag(std::string_view computed, std::string_view received) {
    // Lengths are compared first, so only strings of equal length go through CRYPTO_memcmp.
    return computed.size() == received.size() &&
           CRYPTO_memcmp(computed.data(), received.data(), computed.size()) == 0;
}

// Surrounding whitespace and newlines are dropped, and a blank value counts as absent.
std::optional<std::string> trimmedNonEmpty(std::string_view text) {
    const std::string_view trimmed = trimmedWhitespaceAndNewlines(text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace

std::optional<std::string> ClassroomAuth::classroomPIN() {
    const auto arguments = ProcessArgs::get();
    // Only the first occurrence of the flag is looked at.
    for (std::size_t i = 0; i < arguments->size(); ++i) {
        if ((*arguments)[i] != pinArgument) continue;
        if (i + 1 < arguments->size()) {
            if (auto pin = trimmedNonEmpty((*arguments)[i + 1])) return pin;
        }
        break;  // a flag without a usable value falls back to the setting
    }
    // A stored PIN that is blank after trimming gives no PIN, which verify treats as
    // authentication off.
    if (const auto stored = Settings::shared()->string(pinSettingKey)) {
        return trimmedNonEmpty(*stored);
    }
    return std::nullopt;
}

SettingsWriteResult ClassroomAuth::setClassroomPIN(const std::optional<std::string>& pin) {
    // A missing, empty or whitespace-only PIN removes the setting instead of storing an empty one;
    // a PIN that is kept is stored trimmed.
    const auto trimmed = pin ? trimmedNonEmpty(*pin) : std::nullopt;
    if (trimmed) return Settings::shared()->set(pinSettingKey, *trimmed);
    return Settings::shared()->remove(pinSettingKey);
}

bool ClassroomAuth::isTLSEnabled() {
    // When isEnabled() is false, TLS is off whatever the flags or setting say.
    if (!isEnabled()) return false;
    // The enable flag wins when both flags are given. With neither flag, the setting decides, and
    // TLS is on when the setting is unset.
    if (ProcessArgs::contains(enableTLSArgument)) return true;
    if (ProcessArgs::contains(disableTLSArgument)) return false;
    return Settings::shared()->boolean(tlsSettingKey).value_or(true);
}

SettingsWriteResult ClassroomAuth::setTLSEnabled(bool enabled) {
    return Settings::shared()->set(tlsSettingKey, enabled);
}

Bytes ClassroomAuth::derivedKeyData(std::string_view pin) {
    const ScopedKey key(pin);
    // A failed digest gives empty bytes rather than a partial key.
    if (!key.ok) return {};
    return Bytes(key.bytes.begin(), key.bytes.end());
}

std::optional<std::int64_t> ClassroomAuth::timeWindow(double timestamp) {
    // floor rounds down, so a time just before a window boundary stays in the earlier window, and
    // times before the epoch fall in negative windows.
    const double window =
        std::floor(Clock::unixFromReference(timestamp) / static_cast<double>(windowSeconds));
    // [-2^63, 2^63) as exact doubles; NaN fails both comparisons.
    constexpr double limit = 9'223'372'036'854'775'808.0;
    if (!(window >= -limit && window < limit)) return std::nullopt;
    return static_cast<std::int64_t>(window);
}

std::string ClassroomAuth::authenticatedText(CommandType type, std::string_view senderID,
                                             const std::optional<std::string>& payload,
                                             std::int64_t window) {
    const std::string_view payloadText = payload ? std::string_view(*payload) : std::string_view();
    char digits[24];
    // to_chars writes the window in decimal with a minus sign when negative; 24 bytes hold the 20
    // characters of INT64_MIN.
    const auto end = std::to_chars(digits, digits + sizeof digits, window).ptr;
    std::string text;
    text.reserve(rawValue(type).size() + senderID.size() + payloadText.size() + 24);
    // With type T, sender S, no payload and window 5, the text is "T|S||5"; an absent payload and
    // an empty one give the same text.
    text += rawValue(type);
    text += '|';
    text += senderID;
    text += '|';
    text += payloadText;
    text += '|';
    text.append(digits, end);
    return text;
}

std::optional<std::string> ClassroomAuth::computeAuthTag(CommandType type,
                                                         std::string_view senderID,
                                                         const std::optional<std::string>& payload,
                                                         double timestamp, std::string_view pin) {
    // A timestamp whose window is NaN or outside the int64 range yields no tag.
    const auto window = timeWindow(timestamp);
    if (!window) return std::nullopt;
    const ScopedKey key(pin);
    const MACContext keyed = keyedHMAC(key);
    // A failure in deriving the key or keying the context yields no tag.
    if (!keyed) return std::nullopt;
    return tagWithKey(keyed.get(), authenticatedText(type, senderID, payload, *window));
}

bool ClassroomAuth::verify(const CommandMessage& message, const WallClock& clock) {
    const auto pin = classroomPIN();
    // With no PIN, authentication is off and every message passes.
    if (!pin) return true;
    // With a PIN set, a message with no tag or an empty one is refused.
    if (!message.authTag || message.authTag->empty()) return false;

    const auto messageWindow = timeWindow(message.timestamp);
    const auto localWindow = timeWindow(clock.referenceNow());
    if (!messageWindow || !localWindow) return false;
    std::int64_t skew = 0;
    // The subtraction is checked for overflow because either window may lie near the int64 limits,
    // and the skew must stay within maxWindowSkew in both directions.
    if (__builtin_sub_overflow(*localWindow, *messageWindow, &skew) || skew > maxWindowSkew ||
        skew < -maxWindowSkew) {
        return false;
    }

    const ScopedKey key(*pin);
    const MACContext keyed = keyedHMAC(key);
    // A failure in deriving the key or keying the context refuses the message.
    if (!keyed) return false;
    // The check accepts a tag made for the window just before or after the one the timestamp
    // gives, and it skips any candidate window that would overflow.
    for (const std::int64_t offset : {-1, 0, 1}) {
        std::int64_t candidate = 0;
        if (__builtin_add_overflow(*messageWindow, offset, &candidate)) continue;
        const auto tag = tagWithKey(keyed.get(), authenticatedText(message.type, message.senderID,
                                                                   message.payload, candidate));
        // The first match accepts the message. A tag that could not be computed for one window
        // just moves the check on to the next.
        if (tag && sameTag(*tag, *message.authTag)) return true;
    }
    return false;
}

}  // namespace velmora
