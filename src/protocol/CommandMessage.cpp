/*
 * Builds, serializes and receives control messages. Outgoing messages go through the public
 * constructor, which fills in the clock's current time and, when a classroom PIN is set, a tag
 * from ClassroomAuth; the named builders only choose the type and payload for it. Incoming bytes
 * go through decode, which runs three steps in order. First, parseEnvelope reads the JSON envelope
 * with exact field types. Then ClassroomAuth::verify checks the tag against the clock. Last, the
 * high-risk types are refused when no PIN is set; each refusal logs one line, with the peer's name
 * escaped by nameForLog. withFields and the private Unchecked constructor store fields without
 * computing anything, so a received tag is kept exactly as it arrived.
 */
#include "protocol/CommandMessage.h"

#include <cmath>

#include "ops/DiagLog.h"
#include "platform/Clock.h"
#include "protocol/ClassroomAuth.h"
#include "protocol/JSONReader.h"
#include "protocol/JSONWriter.h"
#include "protocol/TextTrim.h"

namespace velmora {
namespace {

// The sender's name comes from the peer. It goes into the log line as written, except that
// control characters are escaped: a name holding a line break must not be able to forge a
// line of its own in the diagnostic log.
std::string nameForLog(std::string_view name) {
    static constexpr char hexDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        // Comparing as unsigned char keeps bytes of 0x80 and above out of the control range, so
        // multibyte UTF-8 names pass through unchanged.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            out += "\\u00";
            out.push_back(hexDigits[byte >> 4]);
            out.push_back(hexDigits[byte & 0x0F]);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Step one of decoding: the envelope's JSON form with exact key types. Any fault gives none and
// leaves no trace.
std::optional<CommandMessage> parseEnvelope(ByteSpan data) {
    // A view of the received bytes, with no copy; it is needed only while parseJSONObject runs,
    // because that returns its own parsed value.
    const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    const auto object = parseJSONObject(text);
    if (!object) return std::nullopt;
    JSONFieldReader fields(*object);
    // Every field is read before ok() is checked once; after the first failure the later reads
    // just return empty defaults.
    const std::string typeText = fields.string("type");
    std::string senderID = fields.string("senderID");
    std::string senderName = fields.string("senderName");
    auto payload = fields.optionalString("payload");
    // Accepts any JSON number, integer or fractional, as a double.
    const double timestamp = fields.number("timestamp");
    auto authTag = fields.optionalString("authTag");
    if (!fields.ok()) return std::nullopt;
    // An exact, case-sensitive match against the wire table; unknown text makes the whole message
    // undecodable.
    const auto type = commandTypeFromRawValue(typeText);
    // A number too large for a double reads as infinity; it is no date.
    if (!type || !std::isfinite(timestamp)) return std::nullopt;
    // withFields and not the public constructor, so a missing tag stays missing instead of being
    // filled in locally, and verify sees what the peer sent.
    return CommandMessage::withFields(*type, std::move(senderID), std::move(senderName),
                                      std::move(payload), timestamp, std::move(authTag));
}

}  // namespace

CommandMessage::CommandMessage(Unchecked, CommandType type, std::string senderID,
                               std::string senderName, std::optional<std::string> payload,
                               double timestamp, std::optional<std::string> authTag)
    : type(type)
    , senderID(std::move(senderID))
    , senderName(std::move(senderName))
    , payload(std::move(payload))
    , timestamp(timestamp)
    , authTag(std::move(authTag)) {}

// The parameters have already been moved into the members by the delegated constructor, so the
// body below must read this->fields and not the parameters.
CommandMessage::CommandMessage(CommandType type, std::string senderID, std::string senderName,
                               std::optional<std::string> payload, std::optional<double> timestamp,
                               std::optional<std::string> authTag, const WallClock& clock)
    : CommandMessage(Unchecked{}, type, std::move(senderID), std::move(senderName),
                     std::move(payload), timestamp ? *timestamp : clock.referenceNow(),
                     std::move(authTag)) {
    // A tag supplied by the caller is kept untouched; only an untagged message gets one computed.
    if (this->authTag) return;
    // The PIN is read fresh from settings or arguments on each construction. With none set, or
    // when the time stamp has no window, the message goes out untagged.
    if (const auto pin = ClassroomAuth::classroomPIN()) {
        this->authTag = ClassroomAuth::computeAuthTag(this->type, this->senderID, this->payload,
                                                      this->timestamp, *pin);
    }
}

CommandMessage CommandMessage::withFields(CommandType type, std::string senderID,
                                          std::string senderName,
                                          std::optional<std::string> payload, double timestamp,
                                          std::optional<std::string> authTag) {
    return CommandMessage(Unchecked{}, type, std::move(senderID), std::move(senderName),
                          std::move(payload), timestamp, std::move(authTag));
}

// Keys are written in field order, and absent optionals are left out by the writer.
std::optional<Bytes> CommandMessage::encoded() const {
    JSONObjectWriter writer;
    writer.string("type", rawValue(type));
    writer.string("senderID", senderID);
    writer.string("senderName", senderName);
    writer.optionalString("payload", payload);
    writer.real("timestamp", timestamp);
    writer.optionalString("authTag", authTag);
    // finish consumes the writer and gives none for invalid UTF-8 text or a non-finite time stamp.
    auto text = std::move(writer).finish();
    if (!text) return std::nullopt;
    return Bytes(text->begin(), text->end());
}

std::optional<CommandMessage> CommandMessage::decode(ByteSpan data, const WallClock& clock) {
    std::optional<CommandMessage> message;
    // Only parsing is guarded; verify and the logging run outside the try.
    try {
        message = parseEnvelope(data);
    } catch (const std::exception&) {
        // Every field's type is checked before it is read; this only keeps a surprise in the
        // JSON library (or an allocation failure) from crossing the receive path.
        return std::nullopt;
    }
    if (!message) return std::nullopt;

    // This must come first: with a PIN set, a bad or stale tag is refused here whatever the type.
    if (!ClassroomAuth::verify(*message, clock)) {
        DiagLog::log("⚠️ 拒絕未通過教室 PIN 驗證的非法控制指令: " +
                     std::string(rawValue(message->type)) +
                     " from=" + nameForLog(message->senderName));
        return std::nullopt;
    }
    // Without a PIN verification accepts everything, so the high-risk types fail closed here.
    if (requiresClassroomPIN(message->type) && !ClassroomAuth::isEnabled()) {
        DiagLog::log("⚠️ 未設定教室 PIN，已拒絕高風險指令: " +
                     std::string(rawValue(message->type)) +
                     " from=" + nameForLog(message->senderName));
        return std::nullopt;
    }
    return message;
}

CommandMessage CommandMessage::hello(PeerNodeRole role, std::string senderID,
                                     std::string senderName, const WallClock& clock) {
    // The hello payload is the role's raw value, which declaredRole reads back on the other side.
    return CommandMessage(CommandType::hello, std::move(senderID), std::move(senderName),
                          std::string(rawValue(role)), std::nullopt, std::nullopt, clock);
}

CommandMessage CommandMessage::helloAck(std::optional<PeerNodeRole> role, std::string senderID,
                                        std::string senderName, const WallClock& clock) {
    std::optional<std::string> payload;
    // A helloAck without a role carries no payload at all.
    if (role) payload = std::string(rawValue(*role));
    return CommandMessage(CommandType::helloAck, std::move(senderID), std::move(senderName),
                          std::move(payload), std::nullopt, std::nullopt, clock);
}

CommandMessage CommandMessage::loopRejectedAck(std::string senderID, std::string senderName,
                                               const WallClock& clock) {
    // Uses the helloAck type with a fixed payload; isLoopRejected recognizes it by that exact
    // text.
    return CommandMessage(CommandType::helloAck, std::move(senderID), std::move(senderName),
                          std::string(loopRejectedPayload), std::nullopt, std::nullopt, clock);
}

CommandMessage CommandMessage::relayRegister(const RelayRegisterPayload& payload,
                                             std::string senderID, std::string senderName,
                                             const WallClock& clock) {
    auto json = encodeJSONPayload(payload);
    // The fallback still lets the receiver's declaredRole find the role, because it accepts a bare
    // role word.
    if (!json) json = std::string(rawValue(payload.role));
    return CommandMessage(CommandType::relayRegister, std::move(senderID), std::move(senderName),
                          std::move(json), std::nullopt, std::nullopt, clock);
}

CommandMessage CommandMessage::relayAssign(const RelayAssignPayload& payload, std::string senderID,
                                           std::string senderName, const WallClock& clock) {
    // If the JSON cannot be written, the payload is none and the message is sent with no payload.
    return CommandMessage(CommandType::relayAssign, std::move(senderID), std::move(senderName),
                          encodeJSONPayload(payload), std::nullopt, std::nullopt, clock);
}

CommandMessage CommandMessage::relayTelemetry(const RelayTelemetryPayload& payload,
                                              std::string senderID, std::string senderName,
                                              const WallClock& clock) {
    return CommandMessage(CommandType::relayTelemetry, std::move(senderID), std::move(senderName),
                          encodeJSONPayload(payload), std::nullopt, std::nullopt, clock);
}

CommandMessage CommandMessage::relayDegrade(const RelayDegradePayload& payload,
                                            std::string senderID, std::string senderName,
                                            const WallClock& clock) {
    auto json = encodeJSONPayload(payload);
    // The fallback payload is the target tier's label.
    if (!json) json = std::string(label(payload.targetTier));
    return CommandMessage(CommandType::relayDegrade, std::move(senderID), std::move(senderName),
                          std::move(json), std::nullopt, std::nullopt, clock);
}

// Example: a payload of a role word in upper case with a trailing newline still matches, because
// it is trimmed and lowercased first. Anything else is tried as a relay-register JSON document,
// decoded with this message's sender ID and name.
std::optional<PeerNodeRole> CommandMessage::declaredRole() const {
    if (!payload) return std::nullopt;
    const std::string_view trimmed = trimmedWhitespaceAndNewlines(*payload);
    if (trimmed.empty()) return std::nullopt;
    if (auto role = peerNodeRoleFromRawValue(asciiLowercased(trimmed))) return role;
    const auto registered =
        RelayRegisterPayload::decode(std::string(trimmed), senderID, senderName);
    if (!registered) return std::nullopt;
    return registered->role;
}

bool CommandMessage::isLoopRejected() const {
    // An absent payload compares unequal to the text, so a helloAck with no payload is not a loop
    // rejection.
    return type == CommandType::helloAck && payload == loopRejectedPayload;
}

}  // namespace velmora
