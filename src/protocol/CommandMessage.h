#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Bytes.h"
#include "platform/WallClock.h"
#include "protocol/CommandType.h"
#include "protocol/PeerNodeRole.h"
#include "protocol/RelayPayloads.h"

namespace velmora {

/// A value with a JSON form and a strict JSON reader: the relay payloads.
template <typename T>
concept JSONPayload = requires(const T& value, std::string_view text) {
    { value.toJSON() } -> std::same_as<std::optional<std::string>>;
    { T::fromJSON(text) } -> std::same_as<std::optional<T>>;
};

/// @brief One control message between the console and a student or relay.
///
/// Its JSON form is a compact object with the keys in field order — "type", "senderID",
/// "senderName", "payload", "timestamp", "authTag" — with absent optionals left out. The time
/// stamp is seconds since 2001-01-01 00:00:00 UTC (not the Unix epoch). Encoded messages travel
/// as binary WebSocket messages.
struct CommandMessage {
    CommandType type;
    std::string senderID;    // the sender's stable node identifier, or empty
    std::string senderName;  // its display name, or empty; not covered by the tag
    std::optional<std::string> payload;
    double timestamp;  // seconds since the reference date
    std::optional<std::string> authTag;

    /// The one constructor every outgoing message goes through. Without a timestamp it takes
    /// the clock's current time. Without an authTag it tags the message when a classroom PIN
    /// is set.
    explicit CommandMessage(CommandType type, std::string senderID = {},
                            std::string senderName = {},
                            std::optional<std::string> payload = std::nullopt,
                            std::optional<double> timestamp = std::nullopt,
                            std::optional<std::string> authTag = std::nullopt,
                            const WallClock& clock = WallClock::system());

    /// Stores every field exactly as given and computes nothing: a received message, or a
    /// test's hand-made one.
    static CommandMessage withFields(CommandType type, std::string senderID, std::string senderName,
                                     std::optional<std::string> payload, double timestamp,
                                     std::optional<std::string> authTag);

    bool operator==(const CommandMessage&) const = default;

    /// The JSON form; none when a text field is not valid UTF-8 or the time stamp is not finite.
    std::optional<Bytes> encoded() const;

    /// The receive path for every control message: parse (silently none on any fault), verify
    /// the tag, and refuse the high-risk types when no PIN is set. Refusals write one line to
    /// the diagnostic log. Never throws. The tag's freshness is judged on `clock`.
    static std::optional<CommandMessage> decode(ByteSpan data,
                                                const WallClock& clock = WallClock::system());

    static constexpr std::string_view loopRejectedPayload = "loop-rejected";

    // Builders; each goes through the constructor, so it carries the clock's current time and,
    // with a PIN set, a tag.
    static CommandMessage hello(PeerNodeRole role, std::string senderID = {},
                                std::string senderName = {},
                                const WallClock& clock = WallClock::system());
    static CommandMessage helloAck(std::optional<PeerNodeRole> role, std::string senderID = {},
                                   std::string senderName = {},
                                   const WallClock& clock = WallClock::system());
    static CommandMessage loopRejectedAck(std::string senderID = {}, std::string senderName = {},
                                          const WallClock& clock = WallClock::system());
    /// The payload as JSON, or the role's raw value when the JSON cannot be written.
    static CommandMessage relayRegister(const RelayRegisterPayload& payload,
                                        std::string senderID = {}, std::string senderName = {},
                                        const WallClock& clock = WallClock::system());
    /// The payload as JSON, or no payload when it cannot be written.
    static CommandMessage relayAssign(const RelayAssignPayload& payload, std::string senderID = {},
                                      std::string senderName = {},
                                      const WallClock& clock = WallClock::system());
    /// The payload as JSON, or no payload when it cannot be written.
    static CommandMessage relayTelemetry(const RelayTelemetryPayload& payload,
                                         std::string senderID = {}, std::string senderName = {},
                                         const WallClock& clock = WallClock::system());
    /// The payload as JSON, or the tier's label when the JSON cannot be written.
    static CommandMessage relayDegrade(const RelayDegradePayload& payload,
                                       std::string senderID = {}, std::string senderName = {},
                                       const WallClock& clock = WallClock::system());

    /// The role a handshake declares: a role word in any letter case and surrounding blanks, or
    /// the role of a relay-register JSON payload. The type is not consulted.
    std::optional<PeerNodeRole> declaredRole() const;
    /// A helloAck whose payload is exactly "loop-rejected".
    bool isLoopRejected() const;

    template <JSONPayload T>
    static std::optional<std::string> encodeJSONPayload(const T& value) {
        return value.toJSON();
    }
    /// None when the payload is absent or is not valid JSON for T. Never throws.
    template <JSONPayload T>
    static std::optional<T> decodeJSONPayload(const std::optional<std::string>& payload) {
        if (!payload) return std::nullopt;
        return T::fromJSON(*payload);
    }

  private:
    struct Unchecked {};
    CommandMessage(Unchecked, CommandType type, std::string senderID, std::string senderName,
                   std::optional<std::string> payload, double timestamp,
                   std::optional<std::string> authTag);
};

}  // namespace velmora
