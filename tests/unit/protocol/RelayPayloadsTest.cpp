/*
 * Checks the JSON text of the four relay payload types, their trip through a CommandMessage
 * envelope, and the readers that accept or refuse input. Encodings are compact, keep field order
 * and leave out optional fields that were not given. Register and degrade payloads are read by
 * tolerant decoders that also accept a bare role or tier word. Telemetry and assign payloads go
 * through strict fromJSON readers that refuse any mistyped, out-of-range or missing required
 * field. Each test runs on the ProtocolTest fixture, so each one starts with a fresh settings
 * store.
 */
#include "protocol/RelayPayloads.h"

#include <gtest/gtest.h>

#include "ProtocolTestSupport.h"
#include "platform/Clock.h"
#include "protocol/CommandMessage.h"

namespace velmora {
namespace {

// Empty subclass that gives the suite its own name while keeping the fixture's setup.
class RelayPayloadsTest : public testing::ProtocolTest {};

// Shared body for telemetry documents without relaySlot or timestampMs, so each test can append
// its own tail and vary only those two fields.
const std::string telemetryKeys =
    R"("relayID":"r1","upstreamConnected":true,"downstreamCount":3,"forwardedVideoFrames":10,)"
    R"("forwardedAudioPackets":20,"controlMessagesForwarded":30,"droppedVideoFrames":4,)"
    R"("cachedIDRsServed":5,"congestedEvents":6)";

TEST_F(RelayPayloadsTest, JSONFormsAreCompactInFieldOrder) {
    // Full form: the port, slot and dual-display flag all appear after the three required fields.
    EXPECT_EQ(RelayRegisterPayload(PeerNodeRole::relay, "n1", "Relay 1", 4478, 2, true).toJSON(),
              R"({"role":"relay","nodeID":"n1","nodeName":"Relay 1","listenPort":4478,)"
              R"("relaySlot":2,"supportsDualDisplay":true})");
    // The three-argument form omits port, slot and flag entirely instead of writing null or zero.
    EXPECT_EQ(RelayRegisterPayload(PeerNodeRole::student, "n2", "S").toJSON(),
              R"({"role":"student","nodeID":"n2","nodeName":"S"})");
    // The second target has no host or port, so only its peerID and peerName are encoded.
    const RelayAssignPayload assign("r1", 1,
                                    {RelayDownstreamTarget("s1", "Seat 1", "10.0.0.5", 4477),
                                     RelayDownstreamTarget("s2", "Seat 2")},
                                    true);
    EXPECT_EQ(assign.toJSON(),
              R"({"relayID":"r1","relaySlot":1,"targets":[{"peerID":"s1","peerName":"Seat 1",)"
              R"("host":"10.0.0.5","port":4477},{"peerID":"s2","peerName":"Seat 2"}],)"
              R"("replaceExisting":true})");
    // An empty target list is still written as "targets":[] rather than left out.
    EXPECT_EQ(RelayAssignPayload("r1", 3, {}, true).toJSON(),
              R"({"relayID":"r1","relaySlot":3,"targets":[],"replaceExisting":true})");
    // A nullopt relaySlot is omitted, and the largest uint64, 18446744073709551615, is written as
    // full digits with no rounding or exponent.
    EXPECT_EQ(RelayTelemetryPayload("r1", std::nullopt, true, 3, 10, 20, 30, 4, 5, 6,
                                    18'446'744'073'709'551'615u)
                  .toJSON(),
              "{" + telemetryKeys + R"(,"timestampMs":18446744073709551615})");
    // Tiers encode as numbers, secondary as 1 and primary as 0; an absent peer or reason is left
    // out.
    EXPECT_EQ(RelayDegradePayload(StreamTier::secondary, "s1", "congested").toJSON(),
              R"({"targetTier":1,"targetPeerID":"s1","reason":"congested"})");
    EXPECT_EQ(RelayDegradePayload(StreamTier::primary).toJSON(), R"({"targetTier":0})");
}

TEST_F(RelayPayloadsTest, TelemetryIsStampedWithTheCurrentTimeUnlessGiven) {
    // The fixed clock reads 1700000015.25 seconds.
    const FixedWallClock clock(1'700'000'015.25);
    // Without an explicit stamp the payload takes the clock in milliseconds: 1700000015.25 s times
    // 1000 gives 1700000015250.
    EXPECT_EQ(
        RelayTelemetryPayload("r", 1, true, 0, 0, 0, 0, 0, 0, 0, std::nullopt, clock).timestampMs,
        1'700'000'015'250u);
    // An explicit stamp of 7 is kept as given.
    EXPECT_EQ(RelayTelemetryPayload("r", 1, true, 0, 0, 0, 0, 0, 0, 0, 7).timestampMs, 7u);
}

TEST_F(RelayPayloadsTest, EveryPayloadRoundTripsThroughTheEnvelope) {
    // The name holds a quote, a slash and a non-ASCII letter, the port is the top value 65535 and
    // the slot is negative, so escaping and range edges must survive the trip.
    const RelayRegisterPayload registration(PeerNodeRole::relay, "n1", "Relay \"1\"/é", 65535, -4,
                                            false);
    const RelayAssignPayload assign("r1", 2, {RelayDownstreamTarget("s1", "Seat", "fe80::1", 1)},
                                    true);
    const RelayTelemetryPayload telemetry("r1", 2, false, 9, 1, 2, 3, 4, 5, 6, 1'700'000'015'250u);
    const RelayDegradePayload degrade(StreamTier::secondary, std::nullopt, "cpu");

    // Encodes the built message, decodes it again and returns the carried payload string; the
    // dereference relies on encoding succeeding.
    const auto carried = [](const CommandMessage& built) {
        return CommandMessage::decode(*built.encoded())->payload;
    };
    EXPECT_EQ(CommandMessage::decodeJSONPayload<RelayRegisterPayload>(
                  carried(CommandMessage::relayRegister(registration))),
              registration);
    EXPECT_EQ(CommandMessage::decodeJSONPayload<RelayAssignPayload>(
                  carried(CommandMessage::relayAssign(assign))),
              assign);
    EXPECT_EQ(CommandMessage::decodeJSONPayload<RelayTelemetryPayload>(
                  carried(CommandMessage::relayTelemetry(telemetry))),
              telemetry);
    EXPECT_EQ(CommandMessage::decodeJSONPayload<RelayDegradePayload>(
                  carried(CommandMessage::relayDegrade(degrade))),
              degrade);
    EXPECT_EQ(CommandMessage::encodeJSONPayload(degrade), degrade.toJSON());
    // An absent payload yields an empty optional, not a default-built payload.
    EXPECT_FALSE(CommandMessage::decodeJSONPayload<RelayAssignPayload>(std::nullopt));
}

TEST_F(RelayPayloadsTest, TolerantRegisterReader) {
    // The envelope ID and name are fallbacks that fill nodeID and nodeName when the payload is
    // only a role word.
    const auto decode = [](std::optional<std::string> payload) {
        return RelayRegisterPayload::decode(payload, "env-id", "Env Name");
    };
    // The word is trimmed and read without regard to case: "  RELAY \n" gives the relay role with
    // the fallback ID and name.
    EXPECT_EQ(decode("  RELAY \n"),
              RelayRegisterPayload(PeerNodeRole::relay, "env-id", "Env Name"));
    EXPECT_EQ(decode("Teacher"), RelayRegisterPayload(PeerNodeRole::teacher, "env-id", "Env Name"));
    // Whitespace around a JSON document is allowed, and a null relaySlot counts as absent.
    EXPECT_EQ(
        decode(" {\"role\":\"relay\",\"nodeID\":\"n\",\"nodeName\":\"N\",\"relaySlot\":null}\n"),
        RelayRegisterPayload(PeerNodeRole::relay, "n", "N"));
    // JSON without nodeName is neither a valid document nor a role word.
    EXPECT_FALSE(decode(R"({"role":"relay","nodeID":"n"})"));
    // Refused: absent, empty or blank text, near-miss words, a digit, a role inside JSON whose
    // case differs (case is ignored only for bare words), ports outside 0 to 65535, a fractional
    // slot, a number where a bool is needed and a number where a string ID is needed.
    for (const auto& refused : std::vector<std::optional<std::string>>{
             std::nullopt, "", " \n\t", "relays", "re lay", "1",
             R"({"role":"Relay","nodeID":"n","nodeName":"N"})",
             R"({"role":"relay","nodeID":"n","nodeName":"N","listenPort":70000})",
             R"({"role":"relay","nodeID":"n","nodeName":"N","listenPort":-1})",
             R"({"role":"relay","nodeID":"n","nodeName":"N","relaySlot":1.5})",
             R"({"role":"relay","nodeID":"n","nodeName":"N","supportsDualDisplay":1})",
             R"({"role":"relay","nodeID":7,"nodeName":"N"})"}) {
        // Prints the failing input, with an absent one shown as <absent>.
        EXPECT_FALSE(decode(refused)) << refused.value_or("<absent>");
    }
}

TEST_F(RelayPayloadsTest, TolerantDegradeReader) {
    using P = RelayDegradePayload;
    // A bare "1" reads as the secondary tier; " Primary\n" is trimmed and read without regard to
    // case.
    EXPECT_EQ(P::decode("1"), P(StreamTier::secondary));
    EXPECT_EQ(P::decode(" Primary\n"), P(StreamTier::primary));
    EXPECT_EQ(P::decode(R"({"targetTier":1,"targetPeerID":"s1"})"), P(StreamTier::secondary, "s1"));
    // A null reason counts as absent, and unknown keys such as "extra" are ignored.
    EXPECT_EQ(P::decode(R"({"targetTier":0,"reason":null,"extra":[1]})"), P(StreamTier::primary));
    // Refused: tier words or numbers other than 0 and 1, negative or fractional tiers, a tier
    // given as a JSON string, a missing targetTier and a reason that is not a string.
    for (const auto& refused : std::vector<std::optional<std::string>>{
             std::nullopt, "", "  ", "2", "tertiary", R"({"targetTier":"secondary"})",
             R"({"targetTier":2})", R"({"targetTier":-1})", R"({"targetTier":0.5})",
             R"({"reason":"x"})", R"({"targetTier":1,"reason":3})"}) {
        EXPECT_FALSE(P::decode(refused)) << refused.value_or("<absent>");
    }
}

TEST_F(RelayPayloadsTest, StrictTelemetryReader) {
    const auto read = [](const std::string& extra) {
        // Builds one document from the shared keys plus the given tail.
        return RelayTelemetryPayload::fromJSON("{" + telemetryKeys + extra + "}");
    };
    // relaySlot may be missing; it then reads as nullopt.
    const auto withoutSlot = read(R"(,"timestampMs":1700000015250)");
    ASSERT_TRUE(withoutSlot);
    EXPECT_FALSE(withoutSlot->relaySlot);
    EXPECT_EQ(withoutSlot->timestampMs, 1'700'000'015'250u);
    // An empty tail leaves out timestampMs, which this reader requires.
    EXPECT_FALSE(read("")) << "timestampMs is required";
    // The largest uint64 is accepted, and a negative relaySlot of -2 is kept.
    EXPECT_EQ(read(R"(,"timestampMs":18446744073709551615,"relaySlot":-2)")->relaySlot, -2);
    // Exponent notation passes when it names a whole number: 1.7e12 reads as 1700000000000.
    EXPECT_EQ(read(R"(,"timestampMs":1.7e12)")->timestampMs, 1'700'000'000'000u);
    // Refused: 2^64, one past the uint64 range; negative, fractional, string and null stamps; a
    // string slot; and slot 9223372036854775808, one past the int64 range.
    for (const char* refused :
         {R"(,"timestampMs":18446744073709551616)", R"(,"timestampMs":-1)", R"(,"timestampMs":1.5)",
          R"(,"timestampMs":"1")", R"(,"timestampMs":null)", R"(,"timestampMs":1,"relaySlot":"2")",
          R"(,"timestampMs":1,"relaySlot":9223372036854775808)"}) {
        EXPECT_FALSE(read(refused)) << refused;
    }
    // Every field is valid except the bool given as the string "yes", which alone makes the
    // document fail.
    EXPECT_FALSE(RelayTelemetryPayload::fromJSON(
        R"({"relayID":"r1","upstreamConnected":"yes","downstreamCount":3,"forwardedVideoFrames":10,)"
        R"("forwardedAudioPackets":20,"controlMessagesForwarded":30,"droppedVideoFrames":4,)"
        R"("cachedIDRsServed":5,"congestedEvents":6,"timestampMs":1})"));
}

TEST_F(RelayPayloadsTest, StrictAssignReader) {
    // Keys may come in any order, and an empty target list is accepted.
    const auto assign = RelayAssignPayload::fromJSON(
        R"({"replaceExisting":true,"targets":[],"relaySlot":1,"relayID":"r1"})");
    ASSERT_TRUE(assign);
    EXPECT_TRUE(assign->targets.empty());
    // A null host counts as absent, so the target equals the two-argument form.
    const auto withHostNull = RelayAssignPayload::fromJSON(
        R"({"relayID":"r1","relaySlot":1,"targets":[{"peerID":"s","peerName":"S","host":null}],)"
        R"("replaceExisting":false})");
    ASSERT_TRUE(withHostNull);
    EXPECT_EQ(withHostNull->targets, std::vector{RelayDownstreamTarget("s", "S")});
    // Refused: missing targets, an object or string element where the array or target object
    // belongs, a target missing peerName, port 65536, slot or flag as strings, a top-level array,
    // empty text and truncated JSON.
    for (
        const char* refused :
        {R"({"relayID":"r1","relaySlot":1,"replaceExisting":true})",
         R"({"relayID":"r1","relaySlot":1,"targets":{},"replaceExisting":true})",
         R"({"relayID":"r1","relaySlot":1,"targets":["s"],"replaceExisting":true})",
         R"({"relayID":"r1","relaySlot":1,"targets":[{"peerID":"s"}],"replaceExisting":true})",
         R"({"relayID":"r1","relaySlot":1,"targets":[{"peerID":"s","peerName":"S","port":65536}],"replaceExisting":true})",
         R"({"relayID":"r1","relaySlot":"1","targets":[],"replaceExisting":true})",
         R"({"relayID":"r1","relaySlot":1,"targets":[],"replaceExisting":"true"})",
         R"([{"relayID":"r1","relaySlot":1,"targets":[],"replaceExisting":true}])", "", "{"}) {
        EXPECT_FALSE(RelayAssignPayload::fromJSON(refused)) << refused;
    }
}

}  // namespace
}  // namespace velmora
