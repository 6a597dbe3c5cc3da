#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Bytes.h"
#include "platform/Settings.h"
#include "platform/WallClock.h"
#include "protocol/CommandType.h"

namespace velmora {

struct CommandMessage;

/// @brief The classroom PIN, the key derived from it, message tags and the TLS switch.
///
/// No state is kept in memory: the PIN and the switch are read from Settings::shared() and
/// ProcessArgs::get() on every access, so a change applies to the next message built or
/// verified. Callable from any thread. The PIN and the derived key are never logged or stored
/// anywhere but in the setting.
class ClassroomAuth {
  public:
    /// Put in front of the PIN before hashing it into the key, so the key serves only this
    /// protocol. Not a secret (the PIN is); every node of a classroom must use the same text.
    static constexpr std::string_view domainSeparationPrefix = "velmora.classroom.v1|";
    /// The TLS-PSK identity every node presents with the derived key. Not a secret either.
    static constexpr std::string_view pskIdentity = "velmora-classroom-psk";
    static_assert(domainSeparationPrefix.size() == 21, "the prefix is 21 ASCII characters");
    static_assert(pskIdentity.size() == 21, "the PSK identity is 21 ASCII characters");

    static constexpr std::string_view pinSettingKey = "velmora.classroom.pin";
    static constexpr std::string_view tlsSettingKey = "velmora.transport.tls";
    static constexpr std::string_view pinArgument = "--classroom-pin";
    static constexpr std::string_view enableTLSArgument = "--enable-tls";
    static constexpr std::string_view disableTLSArgument = "--disable-tls";

    static constexpr std::size_t derivedKeyLength = 32;
    static constexpr std::size_t authTagLength = 44;  // Base64 of 32 bytes, with padding
    static constexpr std::int64_t windowSeconds = 30;
    /// A message's window may differ from the local one by at most this many windows.
    static constexpr std::int64_t maxWindowSkew = 2;

    /// The value after the first "--classroom-pin" argument, trimmed, when not empty; else the
    /// stored setting, trimmed, when not empty; else none. A flag without a usable value stops
    /// the argument scan and falls back to the setting.
    static std::optional<std::string> classroomPIN();
    /// Stores the trimmed PIN, or removes the setting when it is none or blank. A PIN given on
    /// the command line is never written back. The result says whether the change was saved.
    static SettingsWriteResult setClassroomPIN(const std::optional<std::string>& pin);
    static bool isEnabled() { return classroomPIN().has_value(); }

    /// False without a PIN; else "--enable-tls", then "--disable-tls", then the stored flag
    /// (anything but a stored flag counts as on).
    static bool isTLSEnabled();
    static SettingsWriteResult setTLSEnabled(bool enabled);

    /// SHA-256 of the prefix followed by the PIN's UTF-8 bytes. Recomputed on every use.
    static Bytes derivedKeyData(std::string_view pin);

    /// floor((reference time + 978307200) / 30): the 30-second window of a message time stamp
    /// (seconds since 2001-01-01). None for NaN, infinities and stamps whose window does not fit
    /// a signed 64-bit integer.
    static std::optional<std::int64_t> timeWindow(double timestamp);

    /// The text the tag covers: type + "|" + senderID + "|" + payload + "|" + window. The
    /// sender's display name and the tag itself are not covered.
    static std::string authenticatedText(CommandType type, std::string_view senderID,
                                         const std::optional<std::string>& payload,
                                         std::int64_t window);

    /// Base64 of HMAC-SHA256(derived key, authenticated text), 44 characters. None only when
    /// the time stamp has no window (see timeWindow), so such a message goes out untagged and
    /// every peer refuses it.
    static std::optional<std::string> computeAuthTag(CommandType type, std::string_view senderID,
                                                     const std::optional<std::string>& payload,
                                                     double timestamp, std::string_view pin);

    /// True without a PIN (the decoding path then refuses the high-risk types). With a PIN:
    /// the tag must be present, the message's window within two of the local clock's, and the
    /// tag must match one computed for the window before, at or after the message's own.
    static bool verify(const CommandMessage& message, const WallClock& clock = WallClock::system());
};

}  // namespace velmora
