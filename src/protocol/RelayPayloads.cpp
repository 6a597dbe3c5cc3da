/*
 * Encodes and decodes the relay command payloads. Each toJSON() feeds its fields to a
 * JSONObjectWriter in declaration order. Each fromJSON() passes the text to readJSON, which parses
 * one object and runs the matching reader. Each reader pulls every key through a JSONFieldReader
 * and checks its ok() once, after all keys are read, so one bad key refuses the payload. The two
 * decode() functions trim the payload, try it as JSON first, and only then fall back to a bare
 * word.
 */
#include "protocol/RelayPayloads.h"

#include "protocol/JSONReader.h"
#include "protocol/JSONWriter.h"
#include "protocol/TextTrim.h"

namespace velmora {
namespace {

using nlohmann::json;

// Every reader below works on a parsed object, so the assign payload can read its targets.
std::optional<PeerNodeRole> roleValue(const json& value) {
    // Only a JSON string can name a role, and the match is exact: "Relay" gives none.
    if (!value.is_string()) return std::nullopt;
    return peerNodeRoleFromRawValue(value.get_ref<const std::string&>());
}

std::optional<StreamTier> tierValue(const json& value) {
    // When integerValue gives none, or the number is neither 0 nor 1, the tier is none; for
    // example, 2 gives none.
    const auto raw = integerValue<std::uint8_t>(value);
    return raw ? streamTierFromRawValue(*raw) : std::nullopt;
}

std::optional<RelayRegisterPayload> readRegister(const json& object) {
    JSONFieldReader fields(object);
    // The role is taken as a raw JSON value so that roleValue can check it. A missing key gives a
    // null pointer, and the role is then none.
    const json* role = fields.value("role");
    const auto parsedRole = role ? roleValue(*role) : std::nullopt;
    auto nodeID = fields.string("nodeID");
    auto nodeName = fields.string("nodeName");
    const auto listenPort = fields.optionalInteger<std::uint16_t>("listenPort");
    const auto relaySlot = fields.optionalInteger<std::int64_t>("relaySlot");
    const auto supportsDualDisplay = fields.optionalBoolean("supportsDualDisplay");
    // Either a failure recorded by the field reader or a role that did not read refuses the
    // payload.
    if (!fields.ok() || !parsedRole) return std::nullopt;
    return RelayRegisterPayload(*parsedRole, std::move(nodeID), std::move(nodeName), listenPort,
                                relaySlot, supportsDualDisplay);
}

std::optional<RelayDownstreamTarget> readTarget(const json& object) {
    // Each entry of the targets array can be any JSON value, so anything that is not an object is
    // refused before fields are read.
    if (!object.is_object()) return std::nullopt;
    JSONFieldReader fields(object);
    auto peerID = fields.string("peerID");
    auto peerName = fields.string("peerName");
    auto host = fields.optionalString("host");
    const auto port = fields.optionalInteger<std::uint16_t>("port");
    if (!fields.ok()) return std::nullopt;
    return RelayDownstreamTarget(std::move(peerID), std::move(peerName), std::move(host), port);
}

std::optional<RelayAssignPayload> readAssign(const json& object) {
    JSONFieldReader fields(object);
    auto relayID = fields.string("relayID");
    const auto relaySlot = fields.integer<std::int64_t>("relaySlot");
    const json* list = fields.value("targets");
    const bool replaceExisting = fields.boolean("replaceExisting");
    // The targets value must be a JSON array; an object or a scalar here gives none.
    if (!fields.ok() || !list->is_array()) return std::nullopt;
    std::vector<RelayDownstreamTarget> targets;
    targets.reserve(list->size());
    for (const json& entry : *list) {
        auto target = readTarget(entry);
        // One unreadable entry refuses the whole payload; no partial list is returned.
        if (!target) return std::nullopt;
        targets.push_back(std::move(*target));
    }
    return RelayAssignPayload(std::move(relayID), relaySlot, std::move(targets), replaceExisting);
}

std::optional<RelayTelemetryPayload> readTelemetry(const json& object) {
    JSONFieldReader fields(object);
    // Braced initialisation evaluates left to right, so the keys are read in field order.
    RelayTelemetryPayload payload{
        fields.string("relayID"),
        fields.optionalInteger<std::int64_t>("relaySlot"),
        fields.boolean("upstreamConnected"),
        fields.integer<std::int64_t>("downstreamCount"),
        fields.integer<std::uint64_t>("forwardedVideoFrames"),
        fields.integer<std::uint64_t>("forwardedAudioPackets"),
        fields.integer<std::uint64_t>("controlMessagesForwarded"),
        fields.integer<std::uint64_t>("droppedVideoFrames"),
        fields.integer<std::uint64_t>("cachedIDRsServed"),
        fields.integer<std::uint64_t>("congestedEvents"),
        fields.integer<std::uint64_t>("timestampMs"),
    };
    // The payload is built even when a read failed; it is discarded here.
    if (!fields.ok()) return std::nullopt;
    return payload;
}

std::optional<RelayDegradePayload> readDegrade(const json& object) {
    JSONFieldReader fields(object);
    const json* tier = fields.value("targetTier");
    // A tier that is missing, not a number, or not 0 or 1 ends up as none and refuses the payload
    // below.
    const auto parsedTier = tier ? tierValue(*tier) : std::nullopt;
    auto targetPeerID = fields.optionalString("targetPeerID");
    auto reason = fields.optionalString("reason");
    if (!fields.ok() || !parsedTier) return std::nullopt;
    return RelayDegradePayload(*parsedTier, std::move(targetPeerID), std::move(reason));
}

template <typename T>
std::optional<T> readJSON(std::string_view text, std::optional<T> (*read)(const json&)) {
    try {
        const auto object = parseJSONObject(text);
        // When parseJSONObject gives none, no reader runs.
        return object ? read(*object) : std::nullopt;
    } catch (const std::exception&) {
        // The readers check every type before converting; this only keeps a surprise in the
        // JSON library (or an allocation failure) from crossing the decoder's boundary.
        return std::nullopt;
    }
}

}  // namespace

std::optional<std::string> RelayRegisterPayload::toJSON() const {
    JSONObjectWriter writer;
    // The role is written as its raw word, for example "relay".
    writer.string("role", rawValue(role));
    writer.string("nodeID", nodeID);
    writer.string("nodeName", nodeName);
    // Absent optionals are left out rather than written as null.
    if (listenPort) writer.unsignedInteger("listenPort", *listenPort);
    if (relaySlot) writer.integer("relaySlot", *relaySlot);
    if (supportsDualDisplay) writer.boolean("supportsDualDisplay", *supportsDualDisplay);
    // Gives none when any of the strings is not valid UTF-8.
    return std::move(writer).finish();
}

std::optional<RelayRegisterPayload> RelayRegisterPayload::fromJSON(std::string_view json) {
    return readJSON(json, &readRegister);
}

std::optional<RelayRegisterPayload> RelayRegisterPayload::decode(
    const std::optional<std::string>& payload, std::string_view fallbackSenderID,
    std::string_view fallbackSenderName) {
    if (!payload) return std::nullopt;
    // The trim also removes Unicode spaces, not only ASCII white space.
    const std::string_view trimmed = trimmedWhitespaceAndNewlines(*payload);
    if (trimmed.empty()) return std::nullopt;
    // JSON is tried first, and the bare word only when that fails. For "  RELAY \n", the trim
    // gives "RELAY", which is not JSON; lower-casing gives "relay", so the role is relay with the
    // sender's ID and name and no port, slot or display flag.
    if (auto parsed = fromJSON(trimmed)) return parsed;
    // Unlike the JSON reader, this fallback ignores letter case.
    const auto role = peerNodeRoleFromRawValue(asciiLowercased(trimmed));
    if (!role) return std::nullopt;
    return RelayRegisterPayload(*role, std::string(fallbackSenderID),
                                std::string(fallbackSenderName));
}

std::optional<std::string> RelayDownstreamTarget::toJSON() const {
    JSONObjectWriter writer;
    writer.string("peerID", peerID);
    writer.string("peerName", peerName);
    writer.optionalString("host", host);
    if (port) writer.unsignedInteger("port", *port);
    return std::move(writer).finish();
}

std::optional<RelayDownstreamTarget> RelayDownstreamTarget::fromJSON(std::string_view json) {
    return readJSON(json, &readTarget);
}

std::optional<std::string> RelayAssignPayload::toJSON() const {
    // The array is built by hand from each target's own JSON. A size above 1 means something
    // follows "[", so a comma is needed; two targets give "[{…},{…}]", and an empty list gives
    // "[]".
    std::string list = "[";
    for (const auto& target : targets) {
        auto entry = target.toJSON();
        // One target with a string that is not UTF-8 fails the whole payload before the writer is
        // even created.
        if (!entry) return std::nullopt;
        if (list.size() > 1) list.push_back(',');
        list += *entry;
    }
    list.push_back(']');
    JSONObjectWriter writer;
    writer.string("relayID", relayID);
    writer.integer("relaySlot", relaySlot);
    // The array text goes in unchanged, with no escaping.
    writer.raw("targets", list);
    writer.boolean("replaceExisting", replaceExisting);
    return std::move(writer).finish();
}

std::optional<RelayAssignPayload> RelayAssignPayload::fromJSON(std::string_view json) {
    return readJSON(json, &readAssign);
}

std::optional<std::string> RelayTelemetryPayload::toJSON() const {
    JSONObjectWriter writer;
    writer.string("relayID", relayID);
    // A missing slot is left out, unlike the required counters that follow.
    if (relaySlot) writer.integer("relaySlot", *relaySlot);
    writer.boolean("upstreamConnected", upstreamConnected);
    writer.integer("downstreamCount", downstreamCount);
    writer.unsignedInteger("forwardedVideoFrames", forwardedVideoFrames);
    writer.unsignedInteger("forwardedAudioPackets", forwardedAudioPackets);
    writer.unsignedInteger("controlMessagesForwarded", controlMessagesForwarded);
    writer.unsignedInteger("droppedVideoFrames", droppedVideoFrames);
    writer.unsignedInteger("cachedIDRsServed", cachedIDRsServed);
    writer.unsignedInteger("congestedEvents", congestedEvents);
    writer.unsignedInteger("timestampMs", timestampMs);
    return std::move(writer).finish();
}

std::optional<RelayTelemetryPayload> RelayTelemetryPayload::fromJSON(std::string_view json) {
    return readJSON(json, &readTelemetry);
}

std::optional<std::string> RelayDegradePayload::toJSON() const {
    JSONObjectWriter writer;
    // The tier goes out as the number 0 or 1, not as its label.
    writer.unsignedInteger("targetTier", rawValue(targetTier));
    writer.optionalString("targetPeerID", targetPeerID);
    writer.optionalString("reason", reason);
    return std::move(writer).finish();
}

std::optional<RelayDegradePayload> RelayDegradePayload::fromJSON(std::string_view json) {
    return readJSON(json, &readDegrade);
}

std::optional<RelayDegradePayload> RelayDegradePayload::decode(
    const std::optional<std::string>& payload) {
    if (!payload) return std::nullopt;
    const std::string_view trimmed = trimmedWhitespaceAndNewlines(*payload);
    if (trimmed.empty()) return std::nullopt;
    // JSON first; the tier word is tried only when the text does not read as a payload.
    if (auto parsed = fromJSON(trimmed)) return parsed;
    // " Secondary " or "1" gives secondary; "2" or "tier 1" gives none. The function trims again,
    // which changes nothing here.
    const auto tier = streamTierFromFlexibleString(trimmed);
    if (!tier) return std::nullopt;
    // The one-argument form has no peer and no reason, so the switch covers all downstream peers.
    return RelayDegradePayload(*tier);
}

}  // namespace velmora
