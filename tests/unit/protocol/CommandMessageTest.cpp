/*
 * Tests CommandMessage's wire form and the enums it carries: command-type raw values and the two
 * high-risk types, and stream-tier parsing. It also checks compact JSON encoding with escaping and
 * the optional auth tag, and strict decoding that refuses malformed input without logging. Further
 * tests cover the nesting and size limits, the handshake builders, declared-role parsing and the
 * relay payload builders with their fallbacks. Tests run on the ProtocolTest fixture's settings
 * and log; most run without a PIN, so messages carry no tag.
 */
#include "protocol/CommandMessage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "ProtocolTestSupport.h"
#include "platform/Clock.h"
#include "protocol/StreamTier.h"

namespace velmora {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

using testing::textOf;

// Unix 1,700,000,015.25 on the 2001 epoch.
constexpr double stamp = 721'692'815.25;

class CommandMessageTest : public testing::ProtocolTest {
  protected:
    // Turns JSON text into bytes and decodes it without passing a clock.
    static std::optional<CommandMessage> decodeText(std::string_view json) {
        return CommandMessage::decode(asBytes(json));
    }
};

TEST(CommandTypeTest, RawValuesAreTheWireTableInOrder) {
    // The wire table holds 25 types; the loop requires unique raw values that round trip, exactly
    // two of them high-risk.
    ASSERT_EQ(allCommandTypes.size(), 25u);
    EXPECT_EQ(rawValue(allCommandTypes.front()), "hello");
    EXPECT_EQ(rawValue(CommandType::relayDegrade), "relayDegrade");
    EXPECT_EQ(rawValue(CommandType::multicastProbeReport), "multicastProbeReport");
    EXPECT_EQ(rawValue(allCommandTypes.back()), "pong");
    std::set<std::string_view> seen;
    int highRisk = 0;
    for (CommandType type : allCommandTypes) {
        EXPECT_TRUE(seen.insert(rawValue(type)).second) << rawValue(type);
        EXPECT_EQ(commandTypeFromRawValue(rawValue(type)), type);
        highRisk += requiresClassroomPIN(type) ? 1 : 0;
    }
    EXPECT_EQ(highRisk, 2);
    EXPECT_TRUE(requiresClassroomPIN(CommandType::deleteAllFiles));
    EXPECT_TRUE(requiresClassroomPIN(CommandType::setAdminPassword));
    // Raw-value lookup is exact: no case folding and no trimming, and an empty string matches
    // nothing.
    for (std::string_view wrong : {"Lock", "LOCK", "helloack", " lock", "reboot", ""}) {
        EXPECT_FALSE(commandTypeFromRawValue(wrong)) << wrong;
    }
    // Role lookup is case-sensitive too.
    EXPECT_EQ(peerNodeRoleFromRawValue("relay"), PeerNodeRole::relay);
    EXPECT_FALSE(peerNodeRoleFromRawValue("Relay"));
}

TEST(StreamTierTest, RawValuesLabelsAndFlexibleWords) {
    EXPECT_EQ(rawValue(StreamTier::primary), 0);
    EXPECT_EQ(rawValue(StreamTier::secondary), 1);
    EXPECT_EQ(label(StreamTier::secondary), "secondary");
    EXPECT_EQ(streamTierFromRawValue(1), StreamTier::secondary);
    EXPECT_FALSE(streamTierFromRawValue(2));
    // Flexible parsing trims ASCII and Unicode spaces, ignores case and also accepts the digits 0
    // and 1. Inner spaces, extra letters and other digits fail.
    const std::vector<std::pair<std::string, std::optional<StreamTier>>> cases = {
        {"  SECONDARY  ", StreamTier::secondary},
        {"\nPrimary\t", StreamTier::primary},
        {"0", StreamTier::primary},
        {" 1\r\n", StreamTier::secondary},
        {"\u3000secondary\u00a0", StreamTier::secondary},  // ideographic and no-break spaces
        {"2", std::nullopt},
        {"", std::nullopt},
        {"  ", std::nullopt},
        {"prim ary", std::nullopt},
        {"secondaryy", std::nullopt},
    };
    for (const auto& [text, tier] : cases) {
        EXPECT_EQ(streamTierFromFlexibleString(text), tier) << '"' << text << '"';
    }
}

TEST_F(CommandMessageTest, JSONFormWithoutPINIsCompactInFieldOrderWithoutAbsentKeys) {
    // A whole-number stamp is written without a fractional part.
    const CommandMessage lock(CommandType::lock, "", "", std::nullopt, 721'692'815.0);
    EXPECT_FALSE(lock.authTag);
    // Keys come in the order type, senderID, senderName, payload, timestamp, authTag; absent
    // optional keys are left out, not written as null.
    EXPECT_EQ(textOf(*lock.encoded()),
              R"({"type":"lock","senderID":"","senderName":"","timestamp":721692815})");

    const CommandMessage brightness(CommandType::setBrightness, "", "", "0.75", stamp);
    EXPECT_EQ(textOf(*brightness.encoded()),
              R"({"type":"setBrightness","senderID":"","senderName":"","payload":"0.75",)"
              R"("timestamp":721692815.25})");
}

TEST_F(CommandMessageTest, JSONFormWithPINCarriesTheTagWithSlashesEscaped) {
    // With a PIN stored, the constructor computes the tag from the fields.
    storePIN("1234");
    const auto hello = CommandMessage(CommandType::hello, "D", "TeacherApp", "teacher", stamp);
    // HMAC-SHA256 over "hello|D|teacher|56666667" with the key of PIN 1234.
    ASSERT_EQ(hello.authTag, "hq2Fs+OT2cVqpSQMGz/UaBK7lB3ZozkQ+53DRZyDpTI=");
    // The encoder escapes '/' as \/, so the tag's slash appears as \/ on the wire.
    EXPECT_EQ(
        textOf(*hello.encoded()),
        R"({"type":"hello","senderID":"D","senderName":"TeacherApp","payload":"teacher",)"
        R"("timestamp":721692815.25,"authTag":"hq2Fs+OT2cVqpSQMGz\/UaBK7lB3ZozkQ+53DRZyDpTI="})");
}

TEST_F(CommandMessageTest, StringsAreEscapedLikeThePeersEncoder) {
    const auto message =
        CommandMessage::withFields(CommandType::launchApp, "a/b", "教室 \"A\"",
                                   std::string("x\\y\n\r\t\b\f\x01\x1f\x7f é"), 0.5, std::nullopt);
    EXPECT_EQ(textOf(*message.encoded()),
              "{\"type\":\"launchApp\",\"senderID\":\"a\\/b\",\"senderName\":\"教室 \\\"A\\\"\","
              "\"payload\":\"x\\\\y\\n\\r\\t\\b\\f\\u0001\\u001f\x7f é\",\"timestamp\":0.5}");
    EXPECT_EQ(CommandMessage::decode(*message.encoded()), message);
}

TEST_F(CommandMessageTest, EncodingFailsForTextThatIsNotUTF8OrAStampThatIsNotANumber) {
    const auto badName =
        CommandMessage::withFields(CommandType::lock, "", "\xff\xfe", std::nullopt, 1, {});
    EXPECT_FALSE(badName.encoded());
    const auto surrogate =
        CommandMessage::withFields(CommandType::lock, "", "", "\xed\xa0\x80", 1, {});
    EXPECT_FALSE(surrogate.encoded());
    for (double bad : {nan, inf, -inf}) {
        // JSON has no literal for non-finite numbers, so encoded returns nothing.
        EXPECT_FALSE(CommandMessage::withFields(CommandType::ping, "", "", {}, bad, {}).encoded());
    }
}

TEST_F(CommandMessageTest, ConstructorStampsTheCurrentTimeOnTheReferenceEpoch) {
    const FixedWallClock clock(1'700'000'015.25);
    const CommandMessage ping(CommandType::ping, {}, {}, {}, {}, {}, clock);
    // The clock's Unix time is moved to the reference epoch: 1,700,000,015.25 becomes
    // 721,692,815.25.
    EXPECT_DOUBLE_EQ(ping.timestamp, stamp);
    EXPECT_EQ(ping.senderID, "");
    EXPECT_FALSE(ping.payload);
    // A tag passed in is kept as given, even with a PIN set.
    storePIN("1234");
    const CommandMessage given(CommandType::ping, "", "", std::nullopt, stamp, "given");
    EXPECT_EQ(given.authTag, "given");
}

TEST_F(CommandMessageTest, DecodesEveryAcceptedForm) {
    struct Case {
        const char* name;
        const char* json;
        std::optional<std::string> payload;
        double timestamp;
        std::optional<std::string> authTag;
    };
    // Integer, fraction and exponent stamps are accepted, and null counts as absent for payload
    // and authTag. Keys may come in any order with extra white space, unknown keys are ignored,
    // and escapes are decoded. An empty payload stays present as an empty string.
    const Case cases[] = {
        {"integer stamp", R"({"type":"lock","senderID":"","senderName":"","timestamp":5})",
         std::nullopt, 5, std::nullopt},
        {"fraction", R"({"type":"lock","senderID":"","senderName":"","timestamp":5.5})",
         std::nullopt, 5.5, std::nullopt},
        {"exponent", R"({"type":"lock","senderID":"","senderName":"","timestamp":7.2e8})",
         std::nullopt, 7.2e8, std::nullopt},
        {"nulls",
         R"({"type":"lock","senderID":"","senderName":"","payload":null,"timestamp":1,"authTag":null})",
         std::nullopt, 1, std::nullopt},
        {"any key order, white space, extra keys",
         " {\"timestamp\" : -3 ,\"authTag\":\"t\",\"extra\":{\"a\":[1,2,{}]},\"senderName\":\"\","
         "\"payload\":\"p\\/q\\u00e9\",\"senderID\":\"\",\"type\":\"lock\"}\n",
         std::string("p/q\u00e9"), -3, std::string("t")},
        {"empty payload",
         R"({"type":"lock","senderID":"","senderName":"","payload":"","timestamp":1})",
         std::string(""), 1, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto message = decodeText(c.json);
        ASSERT_TRUE(message) << c.name;
        EXPECT_EQ(message->type, CommandType::lock) << c.name;
        EXPECT_EQ(message->payload, c.payload) << c.name;
        EXPECT_DOUBLE_EQ(message->timestamp, c.timestamp) << c.name;
        EXPECT_EQ(message->authTag, c.authTag) << c.name;
    }
}

TEST_F(CommandMessageTest, RefusesMalformedEnvelopesSilently) {
    const std::string deep = std::string(70, '[') + std::string(70, ']');
    const std::string valid = R"("type":"lock","senderID":"","senderName":"","timestamp":1)";
    // The whole input must be one JSON object, without comments, NaN or raw control characters and
    // with valid UTF-8. The four required keys need the right types, an unknown or wrongly cased
    // type fails, and payload and authTag must be strings or null. A number that overflows to
    // infinity fails too.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"empty", ""},
        {"garbage", "\x01\x02garbage"},
        {"array", "[" + std::string("{" + valid + "}") + "]"},
        {"string", "\"lock\""},
        {"trailing text", "{" + valid + "} x"},
        {"two objects", "{" + valid + "}{" + valid + "}"},
        {"unterminated", "{" + valid},
        {"missing type", R"({"senderID":"","senderName":"","timestamp":1})"},
        {"missing senderID", R"({"type":"lock","senderName":"","timestamp":1})"},
        {"missing senderName", R"({"type":"lock","senderID":"","timestamp":1})"},
        {"missing timestamp", R"({"type":"lock","senderID":"","senderName":""})"},
        {"wrong case type", R"({"type":"Lock","senderID":"","senderName":"","timestamp":1})"},
        {"unknown type", R"({"type":"reboot","senderID":"","senderName":"","timestamp":1})"},
        {"null type", R"({"type":null,"senderID":"","senderName":"","timestamp":1})"},
        {"null senderID", R"({"type":"lock","senderID":null,"senderName":"","timestamp":1})"},
        {"number senderName", R"({"type":"lock","senderID":"","senderName":7,"timestamp":1})"},
        {"string timestamp", R"({"type":"lock","senderID":"","senderName":"","timestamp":"1"})"},
        {"bool timestamp", R"({"type":"lock","senderID":"","senderName":"","timestamp":true})"},
        {"number payload", "{" + valid + R"(,"payload":3})"},
        {"object payload", "{" + valid + R"(,"payload":{"role":"relay"}})"},
        {"bool authTag", "{" + valid + R"(,"authTag":false})"},
        {"infinite timestamp",
         R"({"type":"lock","senderID":"","senderName":"","timestamp":1e400})"},
        {"invalid UTF-8 in string", "{" + valid + ",\"payload\":\"\xc3\x28\"}"},
        {"overlong UTF-8", "{" + valid + ",\"payload\":\"\xc0\xaf\"}"},
        {"lone surrogate escape", "{" + valid + R"(,"payload":"\ud800"})"},
        {"raw control character", "{" + valid + ",\"payload\":\"a\nb\"}"},
        {"deep nesting", "{" + valid + ",\"x\":" + deep + "}"},
        {"comment", "{" + valid + "/* c */}"},
        {"NaN literal", R"({"type":"lock","senderID":"","senderName":"","timestamp":NaN})"},
    };
    for (const auto& [name, json] : cases) {
        EXPECT_FALSE(decodeText(json)) << name;
    }
    // Refusals for malformed input are silent, unlike the authentication refusals.
    EXPECT_EQ(logText(), "") << "a message that does not parse leaves no trace";
}

TEST_F(CommandMessageTest, NestingLimitIsSixtyFourLevels) {
    const auto nested = [](int levels) {
        // The envelope is the first level.
        return R"({"type":"lock","senderID":"","senderName":"","timestamp":1,"x":)" +
               std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
    };
    // 64 levels means the envelope object plus 63 nested arrays.
    EXPECT_TRUE(decodeText(nested(64)));
    EXPECT_FALSE(decodeText(nested(65)));
    // Brackets inside strings are text, not nesting.
    const std::string inString = R"({"type":"lock","senderID":"","senderName":"","timestamp":1,)"
                                 R"("payload":")" +
                                 std::string(100, '[') + R"(\"{{"})";
    EXPECT_TRUE(decodeText(inString));
}

TEST_F(CommandMessageTest, HugeMessagesDecodeOrFailWithoutHarm) {
    // 4 MiB payload: large strings must decode intact.
    const std::string big(4 << 20, 'x');
    const auto message = decodeText(
        R"({"type":"wipeResult","senderID":"","senderName":"","timestamp":1,"payload":")" + big +
        "\"}");
    ASSERT_TRUE(message);
    EXPECT_EQ(message->payload->size(), big.size());
    // 4 MiB of '{' must be refused without exhausting the stack.
    EXPECT_FALSE(decodeText(std::string(4 << 20, '{')));
    EXPECT_FALSE(decodeText("{\"a\":" + std::string(1 << 20, '9') + "}"));
}

TEST_F(CommandMessageTest, EncodeDecodeRoundTripsEveryType) {
    for (CommandType type : allCommandTypes) {
        // Without a PIN, decode refuses high-risk types.
        if (requiresClassroomPIN(type)) continue;  // refused without a PIN, see the auth tests
        const CommandMessage message(type, "id-1", "Name", "payload", 123.456);
        EXPECT_EQ(CommandMessage::decode(*message.encoded()), message) << rawValue(type);
    }
    const CommandMessage odd(CommandType::pong, "", "", std::nullopt, 0.1 + 0.2);
    // 0.1 + 0.2 has no short decimal form, so the round trip needs the encoder to write enough
    // digits to restore the exact double.
    EXPECT_EQ(CommandMessage::decode(*odd.encoded())->timestamp, 0.1 + 0.2);
}

TEST_F(CommandMessageTest, HandshakeBuilders) {
    const auto hello = CommandMessage::hello(PeerNodeRole::teacher, "dev", "TeacherApp");
    EXPECT_EQ(hello.type, CommandType::hello);
    // The hello payload is the role's raw value.
    EXPECT_EQ(hello.payload, "teacher");
    EXPECT_EQ(hello.senderName, "TeacherApp");

    const auto bareAck = CommandMessage::helloAck(std::nullopt);
    EXPECT_EQ(bareAck.type, CommandType::helloAck);
    EXPECT_FALSE(bareAck.payload);
    // helloAck with no role omits the payload key entirely.
    EXPECT_EQ(textOf(*bareAck.encoded()).find("payload"), std::string::npos);
    EXPECT_EQ(CommandMessage::helloAck(PeerNodeRole::relay).payload, "relay");

    const auto rejected = CommandMessage::decode(*CommandMessage::loopRejectedAck().encoded());
    ASSERT_TRUE(rejected);
    EXPECT_TRUE(rejected->isLoopRejected());
    // Only a helloAck whose payload is exactly "loop-rejected" counts; another type, a trailing
    // space or no payload does not.
    EXPECT_FALSE(CommandMessage(CommandType::hello, "", "", "loop-rejected").isLoopRejected());
    EXPECT_FALSE(CommandMessage(CommandType::helloAck, "", "", "loop-rejected ").isLoopRejected());
    EXPECT_FALSE(CommandMessage(CommandType::helloAck).isLoopRejected());
}

TEST_F(CommandMessageTest, DeclaredRole) {
    const std::string registerJSON =
        R"({"role":"relay","nodeID":"n1","nodeName":"Relay 1","listenPort":4478})";
    // A plain word is trimmed and matched without regard to case. A JSON payload counts only with
    // role, nodeID and nodeName, and its role is matched case-sensitively. An absent, blank or
    // unknown payload gives no role.
    const std::vector<std::pair<std::optional<std::string>, std::optional<PeerNodeRole>>> cases = {
        {" Relay\n", PeerNodeRole::relay},
        {"STUDENT", PeerNodeRole::student},
        {"teacher", PeerNodeRole::teacher},
        {"  " + registerJSON + "\n", PeerNodeRole::relay},
        {"relayx", std::nullopt},
        {" \n ", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
        {R"({"role":"relay","nodeID":"n1"})", std::nullopt},  // no nodeName
        {R"({"role":"Relay","nodeID":"n1","nodeName":"x"})", std::nullopt},
    };
    for (const auto& [payload, role] : cases) {
        // The type is not consulted.
        const CommandMessage message(CommandType::ping, "id", "name", payload, 1);
        EXPECT_EQ(message.declaredRole(), role) << payload.value_or("<absent>");
    }
}

TEST_F(CommandMessageTest, RelayBuildersCarryJSONAndFallBackWhenItCannotBeWritten) {
    const RelayDegradePayload degrade(StreamTier::secondary, std::nullopt, "congested");
    const auto message = CommandMessage::relayDegrade(degrade, "dev", "TeacherApp");
    EXPECT_EQ(message.type, CommandType::relayDegrade);
    // The relay payload is compact JSON text, and an absent target field is left out.
    EXPECT_EQ(message.payload, R"({"targetTier":1,"reason":"congested"})");
    const std::string wire = textOf(*message.encoded());
    // On the wire the inner JSON is a string, so its quotes are escaped.
    EXPECT_NE(wire.find(R"("payload":"{\"targetTier\":1,\"reason\":\"congested\"}")"),
              std::string::npos)
        << wire;
    const auto received = CommandMessage::decode(*message.encoded());
    ASSERT_TRUE(received);
    EXPECT_EQ(CommandMessage::decodeJSONPayload<RelayDegradePayload>(received->payload), degrade);

    // Text that is not UTF-8 cannot be written as JSON.
    const std::string bad = "\xff";
    // When the JSON cannot be written, relayDegrade falls back to the tier label and relayRegister
    // to the role's raw value, while relayAssign and relayTelemetry carry no payload.
    EXPECT_EQ(CommandMessage::relayDegrade(RelayDegradePayload(StreamTier::secondary, bad)).payload,
              "secondary");
    EXPECT_EQ(
        CommandMessage::relayRegister(RelayRegisterPayload(PeerNodeRole::relay, "n", bad)).payload,
        "relay");
    EXPECT_FALSE(CommandMessage::relayAssign(RelayAssignPayload(bad, 1, {}, true)).payload);
    EXPECT_FALSE(
        CommandMessage::relayTelemetry(RelayTelemetryPayload(bad, 1, true, 0, 0, 0, 0, 0, 0, 0, 1))
            .payload);

    const RelayRegisterPayload registration(PeerNodeRole::relay, "n1", "Relay 1", 4478);
    const auto registerMessage = CommandMessage::relayRegister(registration, "n1", "Relay 1");
    // The registration JSON is what declaredRole reads.
    EXPECT_EQ(registerMessage.declaredRole(), PeerNodeRole::relay);
    EXPECT_EQ(RelayRegisterPayload::decode(registerMessage.payload, "x", "y"), registration);
}

}  // namespace
}  // namespace velmora
