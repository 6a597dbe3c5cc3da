/*
 * Tests how the session elects relays among relay candidates, splits students among them, and
 * routes commands either through relays or straight to selected peers. RoomTest builds on the
 * SessionTest fixture (makeRoom, links, network, peer, idOf, logged) and adds helpers that read
 * what each fake link recorded: which links got a command type, the newest relay assignment a
 * relay received, and the student names in that assignment. Each test drives the session, lets the
 * virtual loop run the posted work, then checks the recorded messages and log lines.
 */
#include <set>

#include "SessionFixture.h"

namespace velmora::testing {
namespace {

class RoomTest : public SessionTest {
  protected:
    // Looks each link up through network.latest, so a peer that reconnected is judged by its
    // newest connection. Names come out in the order `links` iterates, and the tests compare them
    // to that order.
    std::vector<std::string> receiversOf(CommandType type) const {
        std::vector<std::string> names;
        for (const auto& [name, link] : links) {
            if (!network.latest(link->endpoint)->sentOfType(type).empty()) names.push_back(name);
        }
        return names;
    }
    // Returns nullopt when the relay's latest connection got no relayAssign at all. Otherwise it
    // decodes only the newest one, because every re-election that changes something sends another.
    std::optional<RelayAssignPayload> lastAssignment(const std::string& relay) const {
        const auto sent =
            network.latest(links.at(relay)->endpoint)->sentOfType(CommandType::relayAssign);
        if (sent.empty()) return std::nullopt;
        return CommandMessage::decodeJSONPayload<RelayAssignPayload>(sent.back().payload);
    }
    std::vector<std::string> targetNames(const RelayAssignPayload& payload) const {
        std::vector<std::string> names;
        for (const auto& t : payload.targets) names.push_back(t.peerName);
        return names;
    }
};

// Round robin over relay slots: S1 goes to slot 1 (A), S2 to slot 2 (B), S3 to A, S4 to B and S5
// to A, so A serves three students and B serves two.
TEST_F(RoomTest, TwoRelaysServeFiveStudentsRoundRobin) {
    makeRoom(2, 5);
    EXPECT_EQ(session->primaryRelayID(), idOf("A"));
    EXPECT_EQ(session->secondaryRelayID(), idOf("B"));
    const auto a = lastAssignment("A");
    const auto b = lastAssignment("B");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->relaySlot, 1);
    EXPECT_EQ(b->relaySlot, 2);
    EXPECT_TRUE(a->replaceExisting);
    EXPECT_EQ(targetNames(*a), (std::vector<std::string>{"S1", "S3", "S5"}));
    EXPECT_EQ(targetNames(*b), (std::vector<std::string>{"S2", "S4"}));
    EXPECT_EQ(peer("S2").assignedRelayID, idOf("B"));
    // The summary text carries the counts 1, 2 and 5.
    EXPECT_EQ(session->relayTopologySummary(), "1 → 2 中繼 → 5 學生");
    // An election without changes sends nothing again.
    const auto sentBefore = links["A"]->sentOfType(CommandType::relayAssign).size();
    session->electAndAssignRelays();
    // The count is read on the same record as before, so any resend would show up as a larger
    // size.
    EXPECT_EQ(links["A"]->sentOfType(CommandType::relayAssign).size(), sentBefore);
}

// Only four ranks exist: primary, secondary and two extras. The fifth candidate, E, gets neither
// an assignment nor later commands.
TEST_F(RoomTest, FiveCandidatesElectFourAndTheFifthGetsNoCommands) {
    makeRoom(5, 0);
    EXPECT_EQ(session->primaryRelayID(), idOf("A"));
    EXPECT_EQ(session->secondaryRelayID(), idOf("B"));
    EXPECT_EQ(session->extraRelayIDs(), (std::vector<std::string>{idOf("C"), idOf("D")}));
    EXPECT_FALSE(lastAssignment("E"));
    session->sendLock();
    // With no students in the room, the lock reaches the four elected relays and nothing else.
    EXPECT_EQ(receiversOf(CommandType::lock), (std::vector<std::string>{"A", "B", "C", "D"}));
}

TEST_F(RoomTest, WhenR1IsLostTheFirstRemainingCandidateTakesItsRankAtThePrimaryTier) {
    makeRoom(3, 2);
    // C is lowered by hand; it becomes relay 1 once A is lost and B keeps rank 2.
    session->setRelayTier(StreamTier::secondary, idOf("C"), "test");
    ASSERT_EQ(peer("C").activeTier, StreamTier::secondary);
    // Losing A moves B up to relay 1, and C takes rank 2 while it keeps its lowered tier.
    links["A"]->lose();
    loop.runUntilIdle();
    EXPECT_EQ(session->primaryRelayID(), idOf("B"));
    EXPECT_EQ(session->secondaryRelayID(), idOf("C"));
    // B was already primary-tier: no protection message; then lose B too.
    links["B"]->lose();
    loop.runUntilIdle();
    EXPECT_EQ(session->primaryRelayID(), idOf("C"));
    // When C becomes relay 1 it is raised back to the primary tier. It is told so by a
    // relayDegrade that targets the primary tier with the reason primary-protection and names no
    // target peer.
    EXPECT_EQ(peer("C").activeTier, StreamTier::primary);
    const auto degrades = links["C"]->sentOfType(CommandType::relayDegrade);
    ASSERT_FALSE(degrades.empty());
    const auto payload = RelayDegradePayload::decode(degrades.back().payload);
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->targetTier, StreamTier::primary);
    EXPECT_EQ(payload->reason, "primary-protection");
    EXPECT_FALSE(payload->targetPeerID);
}

// Relay 1 refuses to be lowered: the session logs the protection line with the given reason "x"
// and the tier stays primary.
TEST_F(RoomTest, RelayOneIsNeverLowered) {
    makeRoom(2, 0);
    session->setRelayTier(StreamTier::secondary, idOf("A"), "x");
    EXPECT_TRUE(
        logged("🛡️ Primary Relay 1 受保護，維持 ≥1080p（忽略降規：x）"));
    EXPECT_EQ(peer("A").activeTier, StreamTier::primary);
}

// Without relays, lock and brightness follow the selection, so deselecting S2 leaves S1 and S3.
// The admin password ignores the selection and reaches all three.
TEST_F(RoomTest, CommandsWithoutRelaysGoToTheSelectedPeers) {
    makeRoom(0, 3);
    session->setSelected(idOf("S2"), false);
    session->sendLock();
    EXPECT_EQ(receiversOf(CommandType::lock), (std::vector<std::string>{"S1", "S3"}));
    EXPECT_TRUE(logged("已下發鎖定指令（2 台學生端）"));
    session->sendBrightness(0.5);
    const auto brightness = links["S1"]->sentOfType(CommandType::setBrightness);
    ASSERT_EQ(brightness.size(), 1u);
    // The payload is written with two decimals, while the log line shows the same 0.5 as 50%.
    EXPECT_EQ(brightness[0].payload, "0.50");
    EXPECT_TRUE(logged("已下發亮度指令：50%"));
    session->sendSetAdminPassword("pw");
    EXPECT_EQ(receiversOf(CommandType::setAdminPassword),
              (std::vector<std::string>{"S1", "S2", "S3"}));
    EXPECT_TRUE(logged("已下發管理員密碼（3 台學生端）"));
}

// A serves both students, so lock and delete-all go only to A and no student gets a direct copy.
TEST_F(RoomTest, CommandsWithRelaysGoToTheRelaysAndStudentsNoRelayServes) {
    makeRoom(1, 2);
    session->sendLock();
    EXPECT_EQ(receiversOf(CommandType::lock), (std::vector<std::string>{"A"}));
    session->sendDeleteAllFiles();
    EXPECT_EQ(receiversOf(CommandType::deleteAllFiles), (std::vector<std::string>{"A"}));
    EXPECT_TRUE(logged("已下發清空文件指令（Documents + Downloads）"));
}

// The session remembers that the room is locked and locks a returning selected peer directly, once
// per connection, until an unlock clears that state.
TEST_F(RoomTest, ALockedRoomLocksAReturningSelectedPeerOnceUnlessARelayServesIt) {
    makeRoom(0, 2);
    session->sendLock();
    links["S1"]->lose();
    loop.runUntilIdle();
    // 1100 ms passes the first reconnection delay of 1.0 s, so the session has opened a new
    // connection to S1's endpoint.
    loop.advance(1100ms);
    auto back = network.latest(SessionTest::endpointOf(1));
    greet(back, "S1");
    EXPECT_EQ(back->sentOfType(CommandType::lock).size(), 1u);
    // A second greeting on the same connection sends no second lock.
    greet(back, "S1");
    EXPECT_EQ(back->sentOfType(CommandType::lock).size(), 1u);
    // After an unlock a returning peer gets no lock.
    session->sendUnlock();
    back->lose();
    loop.runUntilIdle();
    loop.advance(1100ms);
    auto again = network.latest(SessionTest::endpointOf(1));
    greet(again, "S1");
    EXPECT_TRUE(again->sentOfType(CommandType::lock).empty());
}

// S1 is assigned to relay A, so its repeated greeting brings no direct lock.
TEST_F(RoomTest, AStudentServedByAnActiveRelayIsNotLockedDirectlyOnReturn) {
    makeRoom(1, 1);
    session->sendLock();
    ASSERT_EQ(peer("S1").assignedRelayID, idOf("A"));
    // The student's greeting is repeated on its live connection: the relay serves it.
    greet(links["S1"], "S1");
    EXPECT_TRUE(links["S1"]->sentOfType(CommandType::lock).empty());
}

// The chime needs at least one selected online peer. With none it logs a warning and the
// broadcaster is never called.
TEST_F(RoomTest, TestChimeNeedsATarget) {
    makeRoom(0, 1);
    session->setSelected(idOf("S1"), false);
    session->sendTestAudioChime();
    EXPECT_TRUE(logged("⚠️ 請先勾選至少一台在線學生機再發送測試音"));
    EXPECT_EQ(broadcaster.chimes, 0);
    session->setSelected(idOf("S1"), true);
    session->sendTestAudioChime();
    EXPECT_EQ(broadcaster.chimes, 1);
    EXPECT_TRUE(logged("🔔 已向 1 台目標節點發送喇叭測試音（48kHz 雙音和弦）"));
}

// The wall clock is never advanced here, so every message the session built must carry the same
// referenceNow() value.
TEST_F(RoomTest, EveryMessageTheSessionBuildsCarriesItsOwnWallClocksTime) {
    makeRoom(1, 2);
    session->sendLock();
    session->sendLaunchApp("org.example.Editor");
    // Waiting one ping interval starts a ping round, so ping also appears among the sent types.
    loop.advance(TeacherViewModel::pingInterval);
    std::set<CommandType> seen;
    for (const auto& [name, link] : links) {
        for (const auto& message : link->sent) {
            EXPECT_EQ(message.timestamp, wall.referenceNow())
                << name << " " << rawValue(message.type);
            seen.insert(message.type);
        }
    }
    // The list covers the handshake, relay setup, both commands sent above and the ping.
    for (CommandType type :
         {CommandType::hello, CommandType::helloAck, CommandType::relayRegister,
          CommandType::relayAssign, CommandType::lock, CommandType::launchApp, CommandType::ping}) {
        EXPECT_TRUE(seen.contains(type)) << rawValue(type);
    }
}

}  // namespace
}  // namespace velmora::testing
