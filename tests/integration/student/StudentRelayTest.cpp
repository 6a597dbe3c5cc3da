// The velmora-student program in the relay role: a console-side connection greets it, assigns
// it two velmora-student processes and streams to it; the students decode what it forwards,
// and it reports its telemetry every second. A downstream peer that reads nothing shows up as
// congestion in the reports.

#include "StudentTestSupport.h"
#include "integration/net/RawWebSocketPeer.h"

namespace velmora::testing {
namespace {

class StudentRelayTest : public NetTest {
  protected:
    static std::vector<RelayTelemetryPayload> telemetries(const ConnectionProbe& probe) {
        std::vector<RelayTelemetryPayload> reports;
        for (const auto& message : probe.received()) {
            if (message.type != CommandType::relayTelemetry) continue;
            auto report = CommandMessage::decodeJSONPayload<RelayTelemetryPayload>(message.payload);
            EXPECT_TRUE(report) << message.payload.value_or("");
            if (report) reports.push_back(*report);
        }
        return reports;
    }

    static void assign(PeerConnection& console, std::vector<RelayDownstreamTarget> targets) {
        console.send(CommandMessage::relayAssign(
            RelayAssignPayload("relay-1", 1, std::move(targets), true), "teacher-1", "老師"));
    }
};

TEST_F(StudentRelayTest, ForwardsTheStreamToItsStudentsAndReportsEverySecond) {
    setPIN("2468");  // this side's messages are signed with it; the programs get it below
    const std::vector<std::string> classroom = {"--bind", "127.0.0.1", "--classroom-pin", "2468"};
    std::vector<std::unique_ptr<StudentProcess>> students;
    for (const char* id : {"student-a", "student-b"}) {
        auto arguments = classroom;
        arguments.insert(arguments.end(), {"--id", id});
        students.push_back(std::make_unique<StudentProcess>(arguments));
    }
    auto relayArguments = classroom;
    relayArguments.insert(relayArguments.end(), {"--role", "relay", "--id", "relay-1"});
    StudentProcess relay(relayArguments);

    auto [console, probe] = connectionTo(PeerEndpoint::hostPort("127.0.0.1", relay.port()),
                                         parametersFor(std::string("2468")));
    console.start();
    console.send(CommandMessage::hello(PeerNodeRole::teacher, "teacher-1", "老師"));
    // It registers after its greeting, with the port its students may reach it on.
    ASSERT_TRUE(
        waitUntil([&] { return probe.firstOfType(CommandType::relayRegister).has_value(); }));
    const auto registration = RelayRegisterPayload::decode(
        probe.firstOfType(CommandType::relayRegister)->payload, "", "");
    ASSERT_TRUE(registration);
    EXPECT_EQ(registration->role, PeerNodeRole::relay);
    EXPECT_EQ(registration->nodeID, "relay-1");
    EXPECT_EQ(registration->listenPort, relay.port());

    assign(console, {RelayDownstreamTarget("student-a", "甲", "127.0.0.1", students[0]->port()),
                     RelayDownstreamTarget("student-b", "乙", "127.0.0.1", students[1]->port())});
    ASSERT_TRUE(relay.waitForNumber({"relay", "downstream"}, 2)) << relay.status();
    console.send(CommandMessage(CommandType::streamStart, "teacher-1", "老師", "unicast"));
    for (auto& student : students) {
        ASSERT_TRUE(student->waitForNumber({"commands", "byType", "streamStart"}, 1));
    }

    // The primary tier at 320 x 240, then (told to go down a tier) the secondary at 160 x 120.
    const auto primary = encodeClip(320, 240, 20, 10);
    const auto secondary = encodeClip(160, 120, 10, 10);
    auto stream = [&](const std::vector<ClipFrame>& clip, StreamTier tier, std::uint64_t base) {
        for (std::uint32_t i = 0; i < clip.size(); ++i) {
            console.sendPrepackedFrame(tierPacketOf(clip[i], i, tier), clip[i].key, true);
            for (auto& student : students) {
                ASSERT_TRUE(student->waitForNumber({"vlfr", "count"}, base + i + 1)) << i;
            }
        }
    };
    stream(primary, StreamTier::primary, 0);
    for (auto& packet : soundPackets(SoundKind::aacLC, 10, 9)) console.sendSoundCast(packet);
    for (auto& student : students) {
        ASSERT_TRUE(student->waitFor([](const nlohmann::json& s) {
            return statusNumber(s, {"decode", "framesDecoded"}) == 20 &&
                   statusNumber(s, {"decode", "soundDecoded"}) == 10;
        })) << student->status();
        EXPECT_EQ(student->status()["decode"]["roads"]["vlfr"]["width"], 320);
    }

    console.send(CommandMessage::relayDegrade(
        RelayDegradePayload(StreamTier::secondary, std::nullopt, std::string("test")), "teacher-1",
        "老師"));
    ASSERT_TRUE(relay.waitForNumber({"relay", "tier"}, 1));
    stream(secondary, StreamTier::secondary, primary.size());
    for (auto& student : students) {
        ASSERT_TRUE(student->waitForNumber({"decode", "framesDecoded"}, 30)) << student->status();
        const nlohmann::json decode = student->status()["decode"];
        EXPECT_EQ(decode["roads"]["vlfr"]["width"], 160);
        EXPECT_EQ(decode["roads"]["vlfr"]["height"], 120);
        EXPECT_EQ(decode["decodeErrors"], 0);
        EXPECT_EQ(decode["framesSkipped"], 0);
    }

    // One report a second: wait for two more than there are now, then check their spacing.
    const std::size_t seen = telemetries(probe).size();
    ASSERT_TRUE(waitUntil([&] { return telemetries(probe).size() >= seen + 2; }));
    const auto reports = telemetries(probe);
    for (std::size_t i = 1; i < reports.size(); ++i) {
        const auto gap = reports[i].timestampMs - reports[i - 1].timestampMs;
        EXPECT_GE(gap, 700u) << i;
        EXPECT_LE(gap, 3000u) << i;
    }
    const RelayTelemetryPayload& last = reports.back();
    EXPECT_EQ(last.relayID, "relay-1");
    EXPECT_EQ(last.relaySlot, 1);
    EXPECT_TRUE(last.upstreamConnected);
    EXPECT_EQ(last.downstreamCount, 2);
    EXPECT_EQ(last.forwardedVideoFrames, 2u * 30);
    EXPECT_EQ(last.forwardedAudioPackets, 2u * 10);
    EXPECT_EQ(last.controlMessagesForwarded, 2u);  // streamStart to each
    EXPECT_EQ(last.congestedEvents, 0u);
}

TEST_F(StudentRelayTest, ADownstreamPeerThatReadsNothingCountsAsCongestion) {
    StudentProcess relay({"--bind", "127.0.0.1", "--role", "relay", "--id", "relay-1"});
    SilentWebSocketServer silent;
    auto [console, probe] = connectionTo(PeerEndpoint::hostPort("127.0.0.1", relay.port()),
                                         parametersFor(std::nullopt));
    console.start();
    console.send(CommandMessage::hello(PeerNodeRole::teacher, "teacher-1", "老師"));
    assign(console, {RelayDownstreamTarget("silent", "靜", "127.0.0.1", silent.port)});
    ASSERT_TRUE(silent.acceptAndUpgrade());
    ASSERT_TRUE(relay.waitForNumber({"relay", "downstream"}, 1)) << relay.status();

    // Large frames fill the silent peer's socket; beyond the send limits deltas are dropped.
    const Bytes unit(300'000, 0x41);
    for (std::uint32_t i = 0; i < 40; ++i) {
        const bool key = i == 0;
        const Bytes frame = MediaPayload::packH264Frame(unit, key, std::nullopt, std::nullopt);
        const Bytes packet = RelayFramePacket::pack(StreamTier::primary, i, 0, frame);
        const auto before = statusNumber(relay.status(), {"vlt2", "count"});
        console.sendPrepackedFrame(packet, key, true);
        ASSERT_TRUE(relay.waitForNumber({"vlt2", "count"}, before + 1));
    }
    // A report made after the last frame was handed on.
    ASSERT_TRUE(waitUntil([&] {
        const auto reports = telemetries(probe);
        return !reports.empty() && reports.back().forwardedVideoFrames == 40;
    })) << relay.status();
    const RelayTelemetryPayload last = telemetries(probe).back();
    EXPECT_GT(last.congestedEvents, 0u);
    EXPECT_GE(last.droppedVideoFrames, last.congestedEvents);
    // The dropped frames ask the console for a key frame.
    EXPECT_TRUE(probe.firstOfType(CommandType::requestKeyframe).has_value());
}

}  // namespace
}  // namespace velmora::testing
