/*
 * Tests classroom PIN authentication from the PIN lookup through to accepting or refusing
 * messages. The PIN comes from the first --classroom-pin argument, otherwise from the stored
 * setting, and the PIN and the TLS switch can be saved. The suite also checks the key and tag
 * derivation, the 30-second time window and the way verify and CommandMessage::decode accept or
 * refuse messages. Each test uses the ProtocolTest fixture's settings store and log, plus a wall
 * clock fixed at Unix 1,700,000,015. Expected tags are cross-checked against independentTag, a
 * separate OpenSSL computation.
 */
#include "protocol/ClassroomAuth.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

#include "ProtocolTestSupport.h"
#include "platform/Clock.h"
#include "protocol/CommandMessage.h"

namespace velmora {
namespace {

// Non-finite stamps used in the refusal lists below.
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

constexpr double unixNow = 1'700'000'015.0;  // window 56,666,667 (…,000,010 to …,000,039)
// Message stamps count from the 2001 reference epoch, so timeWindow adds the 978,307,200 s back:
// 721,692,815 + 978,307,200 = 1,700,000,015, and 1,700,000,015 / 30 floors to window 56,666,667.
constexpr double referenceNow = unixNow - 978'307'200.0;

// The tag computed here with OpenSSL's one-shot calls, independently of the code under test.
std::string independentTag(const std::string& pin, const std::string& text) {
    // The key is the SHA-256 digest of the domain prefix followed by the PIN, so keyLength comes
    // back as 32.
    const std::string material = "velmora.classroom.v1|" + pin;
    unsigned char key[32];
    unsigned keyLength = 0;
    EVP_Digest(material.data(), material.size(), key, &keyLength, EVP_sha256(), nullptr);
    unsigned char mac[32];
    unsigned macLength = 0;
    // The tag is HMAC-SHA256 over the authenticated text, keyed with the 32-byte digest.
    HMAC(EVP_sha256(), key, static_cast<int>(keyLength),
         reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &macLength);
    // 32 bytes encode to 11 base64 groups of 4, giving 44 characters; EVP_EncodeBlock also writes
    // a terminating NUL, hence 45 bytes, and only the 44 characters are returned.
    unsigned char base64[45];
    EVP_EncodeBlock(base64, mac, static_cast<int>(macLength));
    return std::string(reinterpret_cast<char*>(base64), 44);
}

class ClassroomAuthTest : public testing::ProtocolTest {
  protected:
    // Starts at unixNow; tests pass it to verify or to constructors and move it with set.
    FixedWallClock clock{unixNow};
};

TEST_F(ClassroomAuthTest, ProtocolConstants) {
    EXPECT_EQ(ClassroomAuth::domainSeparationPrefix, "velmora.classroom.v1|");
    EXPECT_EQ(ClassroomAuth::pskIdentity, "velmora-classroom-psk");
}

TEST_F(ClassroomAuthTest, PINComesFromTheFirstArgumentFlagThenTheSetting) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::optional<std::string> stored;
        std::optional<std::string> expected;
    };
    // The blank "argument of spaces" case falls back to the stored value, as does a trailing flag
    // with no value. Only the first flag is read, even when its value is blank. The token after
    // the flag is taken verbatim, even when it looks like another flag, and trimming also removes
    // ideographic and no-break spaces.
    const Case cases[] = {
        {"nothing", {"app"}, std::nullopt, std::nullopt},
        {"stored, trimmed", {"app"}, " 4812\n", "4812"},
        {"stored blank", {"app"}, " \t\n", std::nullopt},
        {"argument wins", {"app", "--classroom-pin", " 1234 "}, "4812", "1234"},
        {"argument of spaces", {"app", "--classroom-pin", "   ", "x"}, "4812", "4812"},
        {"flag is last", {"app", "--classroom-pin"}, "4812", "4812"},
        {"flag is last, nothing stored", {"app", "--classroom-pin"}, std::nullopt, std::nullopt},
        {"only the first flag counts",
         {"app", "--classroom-pin", " ", "--classroom-pin", "9999"},
         "4812",
         "4812"},
        {"value may look like a flag",
         {"app", "--classroom-pin", "--enable-tls"},
         "1",
         "--enable-tls"},
        {"unicode spaces",
         {"app", "--classroom-pin",
          "\u3000"
          "77\u00a0"},
         std::nullopt,
         "77"},
    };
    for (const auto& c : cases) {
        // Sets the process arguments that classroomPIN reads for this case.
        ScopedProcessArgs args(c.arguments);
        if (c.stored) {
            storePIN(*c.stored);
        } else {
            // Cases without a stored PIN must clear the one left by the previous case.
            store->remove("velmora.classroom.pin");
        }
        EXPECT_EQ(ClassroomAuth::classroomPIN(), c.expected) << c.name;
        // isEnabled is true exactly when some PIN resolves.
        EXPECT_EQ(ClassroomAuth::isEnabled(), c.expected.has_value()) << c.name;
    }
    // A PIN from the command line is never written back.
    ScopedProcessArgs args({"app", "--classroom-pin", "1234"});
    store->remove("velmora.classroom.pin");
    EXPECT_EQ(ClassroomAuth::classroomPIN(), "1234");
    EXPECT_FALSE(store->value("velmora.classroom.pin"));
}

TEST_F(ClassroomAuthTest, SettingThePINTrimsAndBlankRemoves) {
    // The value is trimmed before it is stored; an all-blank value or nullopt removes the key
    // instead of storing an empty string.
    ClassroomAuth::setClassroomPIN(" 2468\n");
    EXPECT_EQ(store->string("velmora.classroom.pin"), "2468");
    ClassroomAuth::setClassroomPIN("   ");
    EXPECT_FALSE(store->value("velmora.classroom.pin"));
    // Stores a PIN first so the nullopt call below has a key to remove.
    ClassroomAuth::setClassroomPIN("1");
    ClassroomAuth::setClassroomPIN(std::nullopt);
    EXPECT_FALSE(store->value("velmora.classroom.pin"));
}

TEST_F(ClassroomAuthTest, AChangeThatCannotBeSavedIsReportedAndHoldsForThisRun) {
    // The process id keeps parallel runs from sharing the folder.
    const auto folder = std::filesystem::temp_directory_path() /
                        ("velmora-auth-save-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    // A folder where the settings file belongs: every write fails.
    std::filesystem::create_directories(folder / "settings.json");
    ::testing::internal::CaptureStderr();
    Settings::setShared(std::make_shared<FileSettingsStore>(folder / "settings.json"));
    // Both setters return a SettingsWriteResult that tests false on failure and carries the error
    // text.
    const SettingsWriteResult pin = ClassroomAuth::setClassroomPIN("24681357");
    const SettingsWriteResult tls = ClassroomAuth::setTLSEnabled(false);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(pin);
    EXPECT_FALSE(tls);
    EXPECT_NE(pin.error.find("設定無法儲存"), std::string::npos) << pin.error;
    EXPECT_NE(said.find("設定無法儲存"), std::string::npos) << said;
    EXPECT_NE(logText().find("設定無法儲存"), std::string::npos);
    // The failure is logged, but the value being saved never appears in the log.
    EXPECT_EQ(logText().find("24681357"), std::string::npos) << "the PIN is never logged";
    // The unsaved PIN still takes effect for this run.
    EXPECT_EQ(ClassroomAuth::classroomPIN(), "24681357");
    // Restores the fixture's store so later tests do not write into the broken folder.
    Settings::setShared(store);
    std::filesystem::remove_all(folder);
}

TEST_F(ClassroomAuthTest, TLSSwitch) {
    struct Case {
        const char* name;
        bool pin;
        std::vector<std::string> arguments;
        std::optional<SettingValue> stored;
        bool expected;
    };
    // Without a PIN, TLS is off whatever the flags or the setting say. With a PIN it defaults on,
    // and only a stored boolean false turns it off; the text "false" and the number 0 count as on.
    // --disable-tls overrides the setting, and --enable-tls overrides both, in either argument
    // order.
    const Case cases[] = {
        {"no PIN, flag and setting on", false, {"app", "--enable-tls"}, true, false},
        {"PIN, nothing stored", true, {"app"}, std::nullopt, true},
        {"PIN, stored off", true, {"app"}, false, false},
        {"PIN, stored on", true, {"app"}, true, true},
        {"PIN, stored text counts as on", true, {"app"}, std::string("false"), true},
        {"PIN, stored number counts as on", true, {"app"}, std::int64_t{0}, true},
        {"enable beats stored off", true, {"app", "--enable-tls"}, false, true},
        {"disable beats stored on", true, {"app", "--disable-tls"}, true, false},
        {"enable beats disable", true, {"app", "--disable-tls", "--enable-tls"}, false, true},
    };
    for (const auto& c : cases) {
        ScopedProcessArgs args(c.arguments);
        if (c.pin) {
            storePIN("1234");
        } else {
            store->remove("velmora.classroom.pin");
        }
        if (c.stored) {
            store->set("velmora.transport.tls", *c.stored);
        } else {
            store->remove("velmora.transport.tls");
        }
        EXPECT_EQ(ClassroomAuth::isTLSEnabled(), c.expected) << c.name;
    }
    // setTLSEnabled writes a real boolean, not text or a number.
    ClassroomAuth::setTLSEnabled(false);
    EXPECT_EQ(store->boolean("velmora.transport.tls"), false);
}

TEST_F(ClassroomAuthTest, DerivedKeyIsSHA256OfPrefixAndPIN) {
    // A SHA-256 digest is always 32 bytes.
    EXPECT_EQ(ClassroomAuth::derivedKeyData("1234").size(), 32u);
    const Bytes expected = {0x03, 0x21, 0xa4, 0x13, 0x8b, 0x72, 0x89, 0xe6, 0xd6, 0xdc, 0x1c,
                            0x21, 0x56, 0x9d, 0x8d, 0x52, 0x46, 0xaa, 0xd6, 0x49, 0x0f, 0x08,
                            0xcf, 0x7a, 0x32, 0xca, 0xfe, 0xee, 0x18, 0x67, 0xa9, 0xb7};
    EXPECT_EQ(ClassroomAuth::derivedKeyData("1234"), expected);
    // Changing one digit of the PIN changes the key.
    EXPECT_NE(ClassroomAuth::derivedKeyData("1235"), expected);
}

TEST_F(ClassroomAuthTest, TagTextAndValueOfTheWorkedExample) {
    // A lock without payload from device D, built at Unix time 1,700,000,015.
    const auto window = ClassroomAuth::timeWindow(referenceNow);
    // ASSERT, because the window is dereferenced on the next line.
    ASSERT_EQ(window, 56'666'667);
    // The text is type|senderID|payload|window, with an absent payload written as an empty field
    // between the bars.
    EXPECT_EQ(ClassroomAuth::authenticatedText(CommandType::lock, "D", std::nullopt, *window),
              "lock|D||56666667");
    const auto tag =
        ClassroomAuth::computeAuthTag(CommandType::lock, "D", std::nullopt, referenceNow, "1234");
    EXPECT_EQ(tag, "eRFWEINWyO5Kn3bYD+kQoUgbiq4RycllFOLe9TmcHow=");
    // Comparing with both a fixed vector and the independent computation catches a change on
    // either side.
    EXPECT_EQ(tag, independentTag("1234", "lock|D||56666667"));
    // An absent payload and an empty one are tagged alike.
    EXPECT_EQ(tag, ClassroomAuth::computeAuthTag(CommandType::lock, "D", std::string(),
                                                 referenceNow, "1234"));
    // authenticatedText takes the window as given, including negative values and an empty sender.
    EXPECT_EQ(ClassroomAuth::authenticatedText(CommandType::setBrightness, "", "0.5", -7),
              "setBrightness||0.5|-7");
}

TEST_F(ClassroomAuthTest, TimeWindowFloorsAndRefusesWhatDoesNotFit) {
    const double offset = 978'307'200.0;
    // window = floor((stamp + offset) / 30): 29.999 gives 0, 30 gives 1, -0.001 and -30 give -1,
    // and -30.5 gives -1.0167, which floors to -2.
    EXPECT_EQ(ClassroomAuth::timeWindow(29.999 - offset), 0);
    EXPECT_EQ(ClassroomAuth::timeWindow(30.0 - offset), 1);
    EXPECT_EQ(ClassroomAuth::timeWindow(-0.001 - offset), -1);
    EXPECT_EQ(ClassroomAuth::timeWindow(-30.0 - offset), -1);
    EXPECT_EQ(ClassroomAuth::timeWindow(-30.5 - offset), -2);
    // 2^63 windows are 2.7670116110564327e20 s; 2e9 s either side of that bound decides.
    const double limit = 30.0 * 9'223'372'036'854'775'808.0;
    EXPECT_TRUE(ClassroomAuth::timeWindow(limit - 2e9));
    EXPECT_TRUE(ClassroomAuth::timeWindow(-limit + 2e9));
    // Every stamp whose window would not fit in a signed 64-bit value, and every non-finite stamp,
    // yields no window.
    const double refused[] = {limit + 2e9, -limit - 4e9, 1e300, -1e300,
                              inf,         -inf,         nan,   std::numeric_limits<double>::max()};
    for (double stamp : refused) {
        EXPECT_FALSE(ClassroomAuth::timeWindow(stamp)) << stamp;
        // With no window there is nothing to tag, so computeAuthTag also returns nothing.
        EXPECT_FALSE(ClassroomAuth::computeAuthTag(CommandType::lock, "", {}, stamp, "1"));
    }
}

TEST_F(ClassroomAuthTest, StampsThatHaveNoWindowAreNeverAccepted) {
    storePIN("1234");
    for (double stamp : {1e300, -1e300, inf, -inf, nan}) {
        // Built with such a stamp, a message goes out untagged...
        const CommandMessage built(CommandType::lock, "", "", std::nullopt, stamp);
        EXPECT_FALSE(built.authTag) << stamp;
        // ...and one received with it never verifies, whatever its tag.
        const auto received = CommandMessage::withFields(
            CommandType::lock, "", "", std::nullopt, stamp,
            *ClassroomAuth::computeAuthTag(CommandType::lock, "", {}, referenceNow, "1234"));
        EXPECT_FALSE(ClassroomAuth::verify(received, clock)) << stamp;
    }
    // Nor when the local clock itself is out of range.
    const CommandMessage fresh(CommandType::lock, {}, {}, {}, {}, {}, clock);
    clock.set(nan);
    EXPECT_FALSE(ClassroomAuth::verify(fresh, clock));
}

TEST_F(ClassroomAuthTest, AgeOfAMessage) {
    storePIN("1234");
    struct Case {
        double age;  // seconds before the local clock; negative: ahead of it
        bool accepted;
    };
    // 60 s away always passes and 90 s or more never does, whatever the window boundaries.
    for (double now : {1'700'000'010.0, 1'700'000'015.0, 1'700'000'039.999}) {
        clock.set(now);
        for (const Case c :
             {Case{0, true}, Case{59.999, true}, Case{60, true}, Case{-60, true}, Case{90, false},
              Case{-90, false}, Case{120, false}, Case{-120, false}, Case{3600, false}}) {
            // Converts the local Unix time to the reference epoch, then moves it back by the
            // case's age.
            const double stamp = now - 978'307'200.0 - c.age;
            const CommandMessage message(CommandType::lock, "", "", std::nullopt, stamp);
            EXPECT_EQ(ClassroomAuth::verify(message, clock), c.accepted)
                << "now " << now << " age " << c.age;
        }
    }
}

TEST_F(ClassroomAuthTest, WhatTheTagCovers) {
    storePIN("1234");
    // The constructor tags this message automatically because a PIN is stored.
    const CommandMessage original(CommandType::setBrightness, "dev", "Teacher", "0.5",
                                  referenceNow);
    ASSERT_TRUE(original.authTag);
    // A 32-byte HMAC in base64 is 44 characters.
    EXPECT_EQ(original.authTag->size(), 44u);
    EXPECT_TRUE(ClassroomAuth::verify(original, clock));

    // Each edit works on a copy, so every check starts from the valid original.
    auto changed = [&](auto edit) {
        CommandMessage copy = original;
        edit(copy);
        return ClassroomAuth::verify(copy, clock);
    };
    // senderName is not part of the authenticated text, so changing it keeps the tag valid.
    EXPECT_TRUE(changed([](CommandMessage& m) { m.senderName = "Someone else"; }));
    EXPECT_FALSE(changed([](CommandMessage& m) { m.senderID = "dev2"; }));
    EXPECT_FALSE(changed([](CommandMessage& m) { m.type = CommandType::lock; }));
    EXPECT_FALSE(changed([](CommandMessage& m) { m.payload = "0.9"; }));
    // An absent payload is tagged like an empty one, which still differs from "0.5".
    EXPECT_FALSE(changed([](CommandMessage& m) { m.payload.reset(); }));
    EXPECT_FALSE(changed([](CommandMessage& m) { m.authTag.reset(); }));
    EXPECT_FALSE(changed([](CommandMessage& m) { m.authTag = ""; }));
    // The last character of a 44-character base64 tag is '=', so 'A' always differs from it.
    EXPECT_FALSE(changed([](CommandMessage& m) { m.authTag->back() = 'A'; }));
    EXPECT_FALSE(changed([](CommandMessage& m) { m.authTag->pop_back(); }));
    // Moved by one window the tag still matches a candidate; by two it does not.
    EXPECT_TRUE(changed([](CommandMessage& m) { m.timestamp += 30; }));
    EXPECT_TRUE(changed([](CommandMessage& m) { m.timestamp -= 30; }));
    EXPECT_FALSE(changed([](CommandMessage& m) { m.timestamp += 60; }));
    EXPECT_FALSE(changed([](CommandMessage& m) { m.timestamp -= 60; }));
    // A Unix-epoch number read as a reference date lies 31 years ahead.
    EXPECT_FALSE(changed([](CommandMessage& m) { m.timestamp = unixNow; }));
}

TEST_F(ClassroomAuthTest, WithoutPINEverythingVerifiesButHighRiskTypesAreRefusedAndLogged) {
    // With no PIN stored, the constructor attaches no tag.
    const auto highRisk = CommandMessage(CommandType::deleteAllFiles, "", "Mallory\nforged");
    // With no PIN, verify passes even untagged messages.
    ASSERT_TRUE(ClassroomAuth::verify(highRisk));
    // decode still refuses deleteAllFiles and setAdminPassword without a PIN and logs one line for
    // each.
    EXPECT_FALSE(CommandMessage::decode(*highRisk.encoded()));
    EXPECT_FALSE(CommandMessage::decode(
        *CommandMessage(CommandType::setAdminPassword, "", "Eve").encoded()));
    EXPECT_TRUE(CommandMessage::decode(*CommandMessage(CommandType::lock, "", "Eve").encoded()));

    const std::string log = logText();
    // The peer's line break is escaped, so it cannot start a forged line of its own.
    EXPECT_NE(log.find("] ⚠️ 未設定教室 PIN，已拒絕高風險指令: deleteAllFiles "
                       "from=Mallory\\nforged\n"),
              std::string::npos)
        << log;
    EXPECT_NE(
        log.find(
            "] ⚠️ 未設定教室 PIN，已拒絕高風險指令: setAdminPassword from=Eve\n"),
        std::string::npos)
        << log;
    // Exactly two lines: the accepted lock message logs nothing.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);

    // With a PIN and a valid tag the same commands are accepted.
    storePIN("1234");
    // Once a PIN is stored, the constructor tags the message, so decode accepts even a high-risk
    // type.
    const auto tagged = CommandMessage(CommandType::deleteAllFiles, "", "Teacher");
    EXPECT_EQ(CommandMessage::decode(*tagged.encoded()), tagged);
}

TEST_F(ClassroomAuthTest, TwoNodesWithDifferentPINsRejectEachOther) {
    // Stores the PIN before building, so the constructor tags with that PIN.
    const auto send = [&](const std::string& pin, const char* name) {
        storePIN(pin);
        return *CommandMessage(CommandType::lock, "id", name).encoded();
    };
    // Switches to the receiver's PIN before decoding.
    const auto receive = [&](const std::string& pin, const Bytes& wire) {
        storePIN(pin);
        return CommandMessage::decode(wire);
    };
    const Bytes fromA = send("1111", "Node A");
    const Bytes fromB = send("2222", "Node B");
    EXPECT_FALSE(receive("2222", fromA));
    EXPECT_FALSE(receive("1111", fromB));
    EXPECT_TRUE(receive("1111", fromA));
    EXPECT_TRUE(receive("2222", fromB));

    // An untagged message from a node without a PIN is refused as well.
    store->remove("velmora.classroom.pin");
    const Bytes untagged = *CommandMessage(CommandType::lock, "", "Node C").encoded();
    EXPECT_FALSE(receive("1111", untagged));

    const std::string log = logText();
    EXPECT_NE(
        log.find(
            "] ⚠️ 拒絕未通過教室 PIN 驗證的非法控制指令: lock from=Node A\n"),
        std::string::npos)
        << log;
    EXPECT_NE(
        log.find(
            "] ⚠️ 拒絕未通過教室 PIN 驗證的非法控制指令: lock from=Node B\n"),
        std::string::npos);
    EXPECT_NE(
        log.find(
            "] ⚠️ 拒絕未通過教室 PIN 驗證的非法控制指令: lock from=Node C\n"),
        std::string::npos);
    // One line per refusal; the accepted messages log nothing.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3);
    EXPECT_EQ(log.find("1111"), std::string::npos) << "the PIN is never logged";
    EXPECT_EQ(log.find("2222"), std::string::npos) << "the PIN is never logged";
}

TEST_F(ClassroomAuthTest, PINGivenOnTheCommandLineTagsAndVerifies) {
    ScopedProcessArgs args({"app", "--classroom-pin", "5555"});
    // The command-line PIN takes precedence, so the tag must match 5555.
    storePIN("1111");  // ignored while the argument is given
    const CommandMessage message(CommandType::unlock, {}, {}, {}, {}, {}, clock);
    // The sender and payload are empty, hence three bars; the fixed clock puts the message in
    // window 56,666,667.
    EXPECT_EQ(message.authTag, independentTag("5555", "unlock|||" + std::to_string(56'666'667)));
    EXPECT_TRUE(CommandMessage::decode(*message.encoded(), clock));
}

}  // namespace
}  // namespace velmora
