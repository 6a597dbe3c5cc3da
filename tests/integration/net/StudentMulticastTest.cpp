// The reference student on the multicast path: a console-side connection tells it to join the
// stream group or to run the throughput probe; a sender transport on 127.0.0.1 plays the
// console's multicast side.

#include <array>
#include <atomic>
#include <nlohmann/json.hpp>
#include <random>

#include "NetTestSupport.h"
#include "media/MediaPayload.h"
#include "media/RelayFramePacket.h"
#include "multicast/MulticastTransport.h"
#include "sound/SoundCastPacket.h"

namespace velmora::testing {
namespace {

// Serves both as the multicast interface and as the receiver address in every transport here.
constexpr const char* loopback = "127.0.0.1";

// Every call packs the same 3000-byte unit, so the bytes check below multiplies one packet's size
// by the packet count.
Bytes tierPacket(std::uint32_t seq, bool keyframe) {
    // About 3 KB: three chunks in one parity group.
    const Bytes accessUnit(3000, 0x65);
    const Bytes frame =
        MediaPayload::packH264Frame(accessUnit, keyframe, std::nullopt, std::nullopt);
    return RelayFramePacket::pack(StreamTier::primary, seq, RelayFramePacket::nowMicros(), frame);
}

// Only the sequence number and timestamp vary between calls; every other argument is fixed.
Bytes soundPacket(std::uint32_t seq) {
    return SoundCastPacket::packEncoded(7, seq, 480, SoundCastPacket::flagAACELD,
                                        RelayFramePacket::nowMicros(), Bytes(200, 0x21));
}

/// Counts what a second receiver on the same port gets: proof that datagrams were really on
/// the wire when the student counts none of them.
class Witness {
  public:
    // The receiver binds the same port as the student. `count` is atomic so the test thread can
    // read it while the callback increments it.
    explicit Witness(std::uint16_t port) {
        transport.startReceiver(port, loopback, [this](ByteSpan) { ++count; });
    }
    std::atomic<int> count{0};

  private:
    MulticastTransport transport;
};

// Each test gets its own multicast group and port triple from SetUp. `startMulticastStudent`
// builds a student that uses them.
class StudentMulticastTest : public NetTest {
  protected:
    void SetUp() override {
        NetTest::SetUp();
        // A group and ports of this run only: other tests on the machine use multicast too.
        std::mt19937 random{std::random_device{}()};
        group = "239.255." + std::to_string(random() % 200 + 20) + "." +
                std::to_string(random() % 250 + 1);
        // Stored before any student is created, so a student started afterwards uses this group.
        store->set("velmora.multicast.group", group);
        // `%` binds tighter than `*`, so base is 20000 plus a multiple of 3, up to 31997. Triples
        // from different runs therefore never overlap. For example, 1234 gives 23702, and the
        // ports are 23702, 23703 and 23704.
        const auto base = static_cast<std::uint16_t>(20'000 + random() % 4'000 * 3);
        ports = {base, static_cast<std::uint16_t>(base + 1), static_cast<std::uint16_t>(base + 2)};
    }

    // The student listens on an ephemeral loopback port. Its name is the one later checked as
    // `senderName` in probe reports.
    StudentPeer& startMulticastStudent(PeerTransportParameters parameters) {
        StudentConfig config;
        config.bindAddress = "127.0.0.1";
        config.port = 0;
        config.id = "student-mc";
        config.name = "學生甲";
        config.parameters = std::move(parameters);
        config.multicastInterface = loopback;
        config.multicastPorts = ports;
        students.push_back(std::make_unique<StudentPeer>(config, studentQueue));
        std::string error;
        EXPECT_TRUE(students.back()->start(&error)) << error;
        return *students.back();
    }

    /// Sends one payload and waits until it is on the wire, so no send-queue limit drops any.
    static void sendNow(MulticastTransport& sender, Bytes payload) {
        sender.send(std::move(payload));
        sender.drainSendQueue();
    }

    // Keeps arrival order, so `back()` is the latest report.
    static std::vector<CommandMessage> reports(const ConnectionProbe& probe) {
        std::vector<CommandMessage> out;
        for (auto& message : probe.received()) {
            if (message.type == CommandType::multicastProbeReport) out.push_back(message);
        }
        return out;
    }
    // Matches a substring in any report; reports without a payload are skipped.
    static bool reported(const ConnectionProbe& probe, std::string_view text) {
        for (const auto& report : reports(probe)) {
            if (report.payload && report.payload->find(text) != std::string::npos) return true;
        }
        return false;
    }

    std::string group;
    MulticastPorts ports;
};

TEST_F(StudentMulticastTest, CountsTheStreamRepairsSingleLossesAndLeavesTheGroup) {
    StudentPeer& student = startMulticastStudent(PeerTransport::webSocketParameters());
    Client client = connectionTo(student, PeerTransport::webSocketParameters());
    PeerConnection& connection = client.connection;
    connection.start();
    // The "multicast" payload asks the student to join the group, and `joined` confirms it did.
    connection.send(CommandMessage(CommandType::streamStart, "", "", std::string("multicast")));
    ASSERT_TRUE(waitUntil([&] { return student.status().multicast.joined; }));

    // The third frame loses one chunk (the parity rebuilds it); the sixth loses two chunks of
    // its one parity group and cannot come out whole.
    std::mutex mutex;
    std::optional<std::uint32_t> firstMessage;
    // Only chunk datagrams are considered: bytes 4–7 hold a big-endian message id, and bytes 8–9
    // hold the chunk index. The first id seen counts as frame 0. For example, if it is 1000, id
    // 1005 is frame 5, and its chunks 0 and 1 are dropped. The mutex guards `firstMessage` across
    // filter calls.
    student.setMulticastDropFilterForTesting([&](ByteSpan datagram) {
        if (!hasMagic(datagram, MulticastTransport::chunkMagic)) return false;
        const std::uint32_t id = loadBE32(datagram.data() + 4);
        const int index = loadBE16(datagram.data() + 8);
        std::lock_guard lock(mutex);
        if (!firstMessage) firstMessage = id;
        const std::uint32_t frame = id - *firstMessage;
        return (frame == 2 && index == 1) || (frame == 5 && index <= 1);
    });

    MulticastTransport video;
    MulticastTransport sound;
    video.startSender(ports.video, group, loopback);
    sound.startSender(ports.sound, group, loopback);
    // Only seq 0 is a keyframe, which is why the keyframe count below expects 1.
    for (std::uint32_t seq = 0; seq < 10; ++seq) sendNow(video, tierPacket(seq, seq == 0));
    for (std::uint32_t seq = 0; seq < 5; ++seq) sendNow(sound, soundPacket(seq));

    // Ten frames are sent and only seq 5 is unrecoverable, giving 9 packets, one lost frame and
    // one sequence gap (4 then 6). The third frame is rebuilt from parity and still counts.
    ASSERT_TRUE(waitUntil([&] {
        const auto s = student.status();
        return s.tierPackets.count == 9 && s.sound.count == 5;
    }));
    StudentStatus status = student.status();
    EXPECT_EQ(status.multicast.tierPackets, 9u);
    EXPECT_EQ(status.multicast.soundPackets, 5u);
    EXPECT_EQ(status.multicast.lostFrames, 1u);
    EXPECT_EQ(status.tierPackets.sequenceGaps, 1u);
    EXPECT_EQ(status.tierPackets.keyframes, 1u);
    EXPECT_EQ(status.tierPackets.bytes, 9 * tierPacket(0, false).size());
    EXPECT_EQ(status.streamMode, "multicast");
    const auto json = nlohmann::json::parse(status.toJSON());
    // Compared as a whole object, so a missing or extra key fails too.
    EXPECT_EQ(json["multicast"], nlohmann::json({{"joined", true},
                                                 {"joins", 1},
                                                 {"vlt2", 9},
                                                 {"vls2", 5},
                                                 {"other", 0},
                                                 {"lostFrames", 1}}));

    // After the stop the datagrams still reach the host, but the student no longer listens.
    connection.send(CommandMessage(CommandType::streamStop));
    ASSERT_TRUE(waitUntil([&] { return !student.status().multicast.joined; }));
    {
        Witness witness(ports.video);
        // The witness must receive all three while the student's count stays at 9. This shows the
        // datagrams were sent and the student simply no longer listens.
        for (std::uint32_t seq = 10; seq < 13; ++seq) sendNow(video, tierPacket(seq, false));
        ASSERT_TRUE(waitUntil([&] { return witness.count == 3; }));
    }
    EXPECT_EQ(student.status().tierPackets.count, 9u);

    // "unicast" leaves the group as well, and so does losing the last console.
    for (const char* mode : {"multicast", "unicast", "multicast"}) {
        connection.send(CommandMessage(CommandType::streamStart, "", "", std::string(mode)));
        const bool joined = std::string_view(mode) == "multicast";
        ASSERT_TRUE(waitUntil([&] { return student.status().multicast.joined == joined; })) << mode;
    }
    connection.close();
    // Closing the only console makes the student leave the group and stop streaming.
    ASSERT_TRUE(waitUntil([&] { return !student.status().multicast.joined; }));
    status = student.status();
    EXPECT_FALSE(status.streaming);
    EXPECT_EQ(status.multicast.joins, 3u);
}

TEST_F(StudentMulticastTest, ProbeReportsEachStageAndOnceMoreWhenStopped) {
    setPIN("2468");
    StudentPeer& student = startMulticastStudent(PeerTransport::webSocketParameters());
    Client client = connectionTo(student, PeerTransport::webSocketParameters());
    PeerConnection& connection = client.connection;
    ConnectionProbe& probe = client.probe;
    connection.start();

    // The third field "x" is malformed. `commandCount` confirms the student got the command, and
    // draining its queue lets the handling finish before the probe is checked as not running.
    connection.send(
        CommandMessage(CommandType::multicastProbeStart, "", "", std::string("2.0,16.0,x,1.0")));
    ASSERT_TRUE(waitUntil([&] { return commandCount(student, "multicastProbeStart") == 1; }));
    studentQueue.drain();
    EXPECT_FALSE(student.status().probe.running);
    EXPECT_NE(logText().find("學生端忽略格式錯誤的組播探測參數: 2.0,16.0,x,1.0"),
              std::string::npos);

    // The plan is rate 2, max 16, step 2 and one-second stages.
    connection.send(
        CommandMessage(CommandType::multicastProbeStart, "", "", std::string("2.0,16.0,2.0,1.0")));
    ASSERT_TRUE(waitUntil([&] { return student.status().probe.running; }));
    MulticastTransport sender;
    sender.startSender(ports.probe, group, loopback);
    // Seq 0 to 40 without 20 is 40 packets and one gap, so the loss is 1 of 41 ≈ 2.4%. The second
    // argument matches the plan's current rate of 2.
    for (std::uint32_t seq = 0; seq <= 40; ++seq) {
        if (seq != 20) sendNow(sender, MulticastProbeStats::makeProbePacket(seq, 2));
    }
    ASSERT_TRUE(waitUntil([&] { return student.status().probe.packets == 40; }));
    // Reports come once per one-second stage; one of them has seen all forty datagrams.
    ASSERT_TRUE(waitUntil([&] { return reported(probe, "收到 40 包"); }));
    const CommandMessage report = reports(probe).back();
    EXPECT_EQ(report.senderID, "student-mc");
    EXPECT_EQ(report.senderName, "學生甲");
    // The test expects an auth tag on reports once a PIN is set.
    EXPECT_TRUE(report.authTag.has_value());
    EXPECT_NE(report.payload->find("遺失 2.4%"), std::string::npos) << *report.payload;
    EXPECT_NE(report.payload->find("檔位 2 Mbps"), std::string::npos) << *report.payload;
    ProbeStatus status = student.status().probe;
    EXPECT_EQ(status.gaps, 1u);
    EXPECT_EQ(status.stageSeconds, 1.0);

    // A second start counts from zero again.
    connection.send(
        CommandMessage(CommandType::multicastProbeStart, "", "", std::string("4.0,16.0,2.0,1.0")));
    // The second start raises `runs` to 2 and resets the packet count to 0. The packet below is
    // made with rate 4 to match the new plan.
    ASSERT_TRUE(waitUntil([&] { return student.status().probe.runs == 2; }));
    EXPECT_EQ(student.status().probe.packets, 0);
    sendNow(sender, MulticastProbeStats::makeProbePacket(0, 4));
    ASSERT_TRUE(waitUntil([&] { return student.status().probe.packets == 1; }));

    connection.send(CommandMessage(CommandType::multicastProbeStop));
    // Stopping produces one final report, and `lastReport` must equal that latest payload.
    ASSERT_TRUE(waitUntil([&] { return reported(probe, "結束 · 收到 1 包"); }));
    status = student.status().probe;
    EXPECT_FALSE(status.running);
    EXPECT_EQ(status.lastReport, *reports(probe).back().payload);
    const auto json = nlohmann::json::parse(student.status().toJSON())["probe"];
    EXPECT_EQ(json["running"], false);
    EXPECT_EQ(json["runs"], 2);
    EXPECT_EQ(json["rate"], 4.0);
    EXPECT_EQ(json["stage"], 4);
    EXPECT_EQ(json["lastReport"], *status.lastReport);
    {
        // After the stop, the witness still gets the packet while the student's count stays at 1.
        Witness witness(ports.probe);
        sendNow(sender, MulticastProbeStats::makeProbePacket(1, 4));
        ASSERT_TRUE(waitUntil([&] { return witness.count == 1; }));
    }
    EXPECT_EQ(student.status().probe.packets, 1);
}

// Rate equals max, so the plan has a single stage. The stage length of 0.2 s is raised to 1.0. The
// student must send that stage's report and a final one without being told to stop.
TEST_F(StudentMulticastTest, ProbeEndsByItselfOnceThePlanIsOver) {
    StudentPeer& student = startMulticastStudent(PeerTransport::webSocketParameters());
    Client client = connectionTo(student, PeerTransport::webSocketParameters());
    PeerConnection& connection = client.connection;
    ConnectionProbe& probe = client.probe;
    connection.start();
    // One stage of one second: the console stops sending after it and says nothing more.
    connection.send(
        CommandMessage(CommandType::multicastProbeStart, "", "", std::string("4.0,4.0,2.0,0.2")));
    ASSERT_TRUE(waitUntil([&] { return reported(probe, "結束 · "); }));
    EXPECT_GE(reports(probe).size(), 2u);  // the stage's report, then the last one
    EXPECT_FALSE(student.status().probe.running);
    EXPECT_EQ(student.status().probe.stageSeconds, 1.0);
}

TEST(ProbePlanTest, ParsesAndClampsLikeTheConsole) {
    struct Case {
        const char* payload;
        std::optional<std::array<double, 4>> plan;  // rate, maxRate, step, stageSeconds
        int stages;
    };
    // Low values are raised to a minimum: rate and step 0.1 become 0.5, and stageSeconds 0.2
    // becomes 1.0. A max below the rate is raised to the rate. NaN and infinity fall back to 2,
    // 16, 2, 8. The stage counts agree with (max − rate) / step + 1. For example, (3.5 − 2.5) /
    // 0.5 + 1 = 3. A wrong field count, an empty field or trailing text rejects the whole payload.
    const Case cases[] = {
        {"2.0,16.0,2.0,8.0", std::array{2.0, 16.0, 2.0, 8.0}, 8},
        {" 0.1 , 1.0,0.1,0.2", std::array{0.5, 1.0, 0.5, 1.0}, 2},
        {"8,4,2,3", std::array{8.0, 8.0, 2.0, 3.0}, 1},
        {"nan,inf,nan,nan", std::array{2.0, 16.0, 2.0, 8.0}, 8},
        {"2.5,3.5,0.5,2", std::array{2.5, 3.5, 0.5, 2.0}, 3},
        {"", std::nullopt, 0},
        {"2,16,2", std::nullopt, 0},
        {"2,16,2,8,1", std::nullopt, 0},
        {"2,16,,8", std::nullopt, 0},
        {"2,16,2,8s", std::nullopt, 0},
    };
    for (const Case& c : cases) {
        const auto plan = ProbePlan::parse(c.payload);
        ASSERT_EQ(plan.has_value(), c.plan.has_value()) << c.payload;
        // A rejected payload has nothing more to compare once presence has matched.
        if (!plan) continue;
        EXPECT_EQ((std::array{plan->rate, plan->maxRate, plan->step, plan->stageSeconds}), *c.plan)
            << c.payload;
        EXPECT_EQ(plan->stageCount(), c.stages) << c.payload;
    }
}

}  // namespace
}  // namespace velmora::testing
