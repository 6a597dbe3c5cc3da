/*
 * Tests the session's roster of peers from discovery to loss: the persisted teacher device id, the
 * hello handshake by role, the auto chime after a greeting, reconnection backoff, the 50-device
 * cap, rediscovery, address keeping, batched ping latencies, the capped activity log and change
 * notifications. Each test drives the fake discovery and links from SessionFixture, runs the
 * virtual loop, then checks messages sent, peer fields and log lines.
 */
#include "SessionFixture.h"

namespace velmora::testing {
namespace {

// The id is saved under teacher.deviceID, and a freshly made session reads it back instead of
// making a new one.
TEST_F(SessionTest, DeviceIDIsStoredOnceAndReused) {
    const std::string first = session->teacherDeviceID();
    EXPECT_EQ(settings.string("teacher.deviceID"), first);
    makeSession();
    EXPECT_EQ(session->teacherDeviceID(), first);
    EXPECT_TRUE(logged("正在搜索學生端（_classroom-ctrl._tcp.）…"));
}

TEST_F(SessionTest, StudentThatGreetsWithHelloIsAnsweredAndLogged) {
    // Discovery alone opens a connection and sends hello, signed with the teacher's name and
    // device id.
    auto link = discover(1, "S1");
    ASSERT_TRUE(link);
    ASSERT_EQ(link->sentOfType(CommandType::hello).size(), 1u);
    EXPECT_EQ(link->sent[0].senderName, "TeacherApp");
    EXPECT_EQ(link->sent[0].senderID, session->teacherDeviceID());
    greet(link, "Alice");
    const auto acks = link->sentOfType(CommandType::helloAck);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].senderID, session->teacherDeviceID());
    EXPECT_TRUE(link->sentOfType(CommandType::relayRegister).empty());
    EXPECT_TRUE(logged("學生上線: Alice（共 1 台在線）"));
    EXPECT_EQ(peer("Alice").isOnline, true);
    // A greeting student goes online but is not selected automatically.
    EXPECT_FALSE(peer("Alice").isSelected);
}

TEST_F(SessionTest, StudentThatAnswersWithHelloAckGetsNoReplyAndNoLogLine) {
    auto link = discover(1, "S1");
    // A student answering with helloAck goes online without a reply or a log line.
    link->receive(CommandMessage::helloAck(PeerNodeRole::student, "n1", "Bob"));
    loop.runUntilIdle();
    EXPECT_TRUE(link->sentOfType(CommandType::helloAck).empty());
    EXPECT_TRUE(logLinesStartingWith("學生上線").empty());
    EXPECT_EQ(peer("Bob").isOnline, true);
}

// A relay's greeting gets a helloAck plus a relayRegister describing the teacher with no listen
// port, and the relay is selected automatically.
TEST_F(SessionTest, RelayHelloIsAnsweredWithHelloAckAndRelayRegisterAndSelectsIt) {
    auto link = discover(1, "R");
    greet(link, "R", PeerNodeRole::relay);
    ASSERT_EQ(link->sentOfType(CommandType::helloAck).size(), 1u);
    const auto registers = link->sentOfType(CommandType::relayRegister);
    ASSERT_EQ(registers.size(), 1u);
    const auto payload =
        CommandMessage::decodeJSONPayload<RelayRegisterPayload>(registers[0].payload);
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->role, PeerNodeRole::teacher);
    EXPECT_EQ(payload->nodeID, session->teacherDeviceID());
    EXPECT_EQ(payload->nodeName, "TeacherApp");
    EXPECT_FALSE(payload->listenPort);
    EXPECT_TRUE(peer("R").isSelected);
    EXPECT_EQ(peer("R").role, PeerNodeRole::relay);
    EXPECT_TRUE(logged("中繼節點上線: R（共 1 台在線）"));
}

TEST_F(SessionTest, AutoChimeFollowsAStudentGreetingAfter350ms) {
    makeSession(/*autoChime=*/true);
    auto link = discoverAndGreet(1, "S1");
    // The chime is scheduled 350 ms after the greeting: none at 340 ms, one at 350 ms.
    EXPECT_EQ(broadcaster.chimes, 0);
    loop.advance(340ms);
    EXPECT_EQ(broadcaster.chimes, 0);
    loop.advance(10ms);
    EXPECT_EQ(broadcaster.chimes, 1);
}

TEST_F(SessionTest, ReconnectionDelaysGrowToFifteenSecondsAndAReturnIsLogged) {
    auto link = discoverAndGreet(1, "S1");
    const std::string id = idOf("S1");
    // Each delay is about 1.8 times the last, capped at 15 s: 1.0, 1.8, 3.24 → 3.2, 5.83 → 5.8,
    // 10.50 → 10.5, then 18.9 capped to 15.0.
    const char* delays[] = {"1.0", "1.8", "3.2", "5.8", "10.5", "15.0", "15.0"};
    for (int attempt = 1; attempt <= 7; ++attempt) {
        link->lose();
        loop.runUntilIdle();
        EXPECT_TRUE(logged("排程重連 S1（第 " + std::to_string(attempt) + " 次，" +
                           delays[attempt - 1] + " 秒後）"))
            << attempt;
        EXPECT_FALSE(peer("S1").isOnline);
        const auto before = network.countTo(endpointOf(1));
        const double seconds = std::stod(delays[attempt - 1]);
        // No new connection 100 ms before the delay is due, exactly one 200 ms after it, and that
        // connection starts with its own hello.
        loop.advance(std::chrono::milliseconds(static_cast<int>(seconds * 1000) - 100));
        EXPECT_EQ(network.countTo(endpointOf(1)), before) << "too early at " << attempt;
        loop.advance(std::chrono::milliseconds(300));
        ASSERT_EQ(network.countTo(endpointOf(1)), before + 1) << attempt;
        link = network.latest(endpointOf(1));
        EXPECT_EQ(link->sentOfType(CommandType::hello).size(), 1u);
    }
    greet(link, "S1");
    EXPECT_TRUE(logged("S1 重連成功"));
    EXPECT_EQ(idOf("S1"), id);
    // Seven losses and one return make at least eight stress events, the first a loss of S1 and
    // the last its return.
    ASSERT_GE(stress.events.size(), 8u);
    EXPECT_EQ(stress.events.front(), "-S1");
    EXPECT_EQ(stress.events.back(), "+S1");
    // The schedule starts over after a successful return.
    link->lose();
    loop.runUntilIdle();
    EXPECT_TRUE(logged("排程重連 S1（第 1 次，1.0 秒後）"));
}

TEST_F(SessionTest, TheFiftyFirstMachineIsIgnoredWhileKnownMachinesStillReconnect) {
    // Fifty machines fill the roster. The fifty-first is logged as ignored and no connection is
    // opened to it.
    for (int n = 1; n <= 50; ++n) discover(n, "S" + std::to_string(n));
    ASSERT_EQ(session->peers().size(), 50u);
    discover(51, "S51");
    EXPECT_EQ(session->peers().size(), 50u);
    EXPECT_TRUE(logged("⚠️ 已達裝置上限（50 台），忽略 S51"));
    EXPECT_EQ(network.countTo(endpointOf(51)), 0u);
    // A known machine lost and rediscovered elsewhere is still served.
    const std::string id = idOf("S7");
    // S7, already known, is lost and rediscovered at endpoint 77; it keeps its id and gets a
    // connection without growing the roster.
    network.latest(endpointOf(7))->lose();
    loop.runUntilIdle();
    discovery.discover({endpointOf(77), "S7", PeerNodeRole::student, std::nullopt, {}});
    loop.runUntilIdle();
    EXPECT_EQ(idOf("S7"), id);
    EXPECT_EQ(network.countTo(endpointOf(77)), 1u);
    EXPECT_EQ(session->peers().size(), 50u);
}

TEST_F(SessionTest, RediscoveryUnderTheSameNameAtAnotherEndpointKeepsTheId) {
    auto first = discoverAndGreet(1, "S1");
    const std::string id = idOf("S1");
    // The same name at another endpoint closes the first connection, keeps the id, moves the
    // endpoint and logs the reconnection.
    discovery.discover({endpointOf(2), "S1", PeerNodeRole::student, std::nullopt, {}});
    loop.runUntilIdle();
    EXPECT_TRUE(first->closed);
    EXPECT_EQ(session->peers().size(), 1u);
    EXPECT_EQ(idOf("S1"), id);
    EXPECT_EQ(peer("S1").endpoint, endpointOf(2));
    EXPECT_TRUE(logged("重新連線節點: S1"));
    EXPECT_EQ(network.countTo(endpointOf(2)), 1u);
    // The replaced connection's loss schedules nothing.
    EXPECT_TRUE(logLinesStartingWith("排程重連").empty());
    // Rediscovering the same endpoint while connected opens nothing new.
    discovery.discover({endpointOf(2), "S1", PeerNodeRole::student, std::nullopt, {}});
    loop.runUntilIdle();
    EXPECT_EQ(network.countTo(endpointOf(2)), 1u);
}

TEST_F(SessionTest, ALostServiceTakesThePeerOfflineIntoReconnection) {
    discoverAndGreet(1, "S1");
    // Losing the discovered service has the same effect as losing the connection.
    discovery.lose(endpointOf(1));
    loop.runUntilIdle();
    EXPECT_FALSE(peer("S1").isOnline);
    EXPECT_TRUE(logged("排程重連 S1（第 1 次，1.0 秒後）"));
}

TEST_F(SessionTest, ResolvedAddressOfTheLiveConnectionIsKeptWithoutScope) {
    auto link = discoverAndGreet(1, "S1");
    // The scope suffix after % is dropped from the stored host address; the port is kept.
    link->becomeReady(PeerEndpoint::hostPort("fe80::1%eth0", 4478));
    loop.runUntilIdle();
    EXPECT_EQ(peer("S1").hostAddress, "fe80::1");
    EXPECT_EQ(peer("S1").listenPort, 4478);
}

TEST_F(SessionTest, APongBurstIsOneLatencyUpdateAndOneHistoryPoint) {
    std::vector<std::shared_ptr<LinkRecord>> links;
    // Fifty greeted peers get one ping each in a 3 s round, with an empty sender id.
    for (int n = 1; n <= 50; ++n) links.push_back(discoverAndGreet(n, "S" + std::to_string(n)));
    int latencyNotifications = 0;
    session->changes().observe([&](const SessionChanges& changes) {
        if (changes.test(static_cast<std::size_t>(SessionProperty::latencies)))
            ++latencyNotifications;
    });
    const auto historyBefore = session->latencyHistory().size();
    loop.advance(3s);  // one ping round
    for (auto& link : links) {
        const auto pings = link->sentOfType(CommandType::ping);
        ASSERT_EQ(pings.size(), 1u);
        EXPECT_EQ(pings[0].senderID, "");
    }
    // Each pong echoes its ping's payload, and the wall clock moved 0.25 s, so each latency is 250
    // ms.
    wall.advance(0.25);
    for (auto& link : links) {
        link->receive(CommandMessage(CommandType::pong, {}, {},
                                     link->sentOfType(CommandType::ping)[0].payload));
    }
    loop.runUntilIdle();
    // Pongs are gathered and applied 80 ms later as one batch. That gives a single latencies
    // notification and one history point, with the history capped at 30.
    EXPECT_TRUE(session->latencies().empty());
    loop.advance(80ms);
    EXPECT_EQ(session->latencies().size(), 50u);
    EXPECT_EQ(session->latencies().begin()->second, 250);
    EXPECT_EQ(session->averageLatency(), 250);
    EXPECT_EQ(session->latencyHistory().size(), std::min<std::size_t>(historyBefore + 1, 30));
    EXPECT_EQ(session->latencyHistory().back(), 250.0);
    EXPECT_EQ(latencyNotifications, 1);
}

TEST_F(SessionTest, HistoryHoldsThirtyPointsAndAFuturePongCountsAsZero) {
    auto link = discoverAndGreet(1, "S1");
    // Forty pongs 100 ms apart would add forty points; the history keeps 30. A timestamp 5 s in
    // the future gives a latency of 0, and an unparsable "soon" still leaves it at 0.
    for (int i = 0; i < 40; ++i) {
        link->receive(
            CommandMessage(CommandType::pong, {}, {}, std::to_string(wall.referenceNow() + 5)));
        loop.advance(100ms);
    }
    EXPECT_EQ(session->latencyHistory().size(), 30u);
    EXPECT_EQ(session->latencies().at(idOf("S1")), 0);
    link->receive(CommandMessage(CommandType::pong, {}, {}, std::string("soon")));
    loop.advance(100ms);
    EXPECT_EQ(session->latencies().at(idOf("S1")), 0);
}

TEST_F(SessionTest, TheActivityLogKeepsTheNewest200Lines) {
    for (int i = 0; i < 250; ++i) session->appendLog("line " + std::to_string(i));
    ASSERT_EQ(session->log().size(), 200u);
    EXPECT_EQ(session->log().front(), "line 50");
    EXPECT_EQ(session->log().back(), "line 249");
    EXPECT_EQ(session->logLinesAppended(), 251u);  // with the discovery line
}

TEST_F(SessionTest, ChangesOfOneTurnAreOneNotification) {
    int notifications = 0;
    SessionChanges seen;
    session->changes().observe([&](const SessionChanges& changes) {
        ++notifications;
        seen |= changes;
    });
    discoverAndGreet(1, "S1");
    // Changes made in one loop turn are merged into one notification, so discovery and greeting
    // give two.
    EXPECT_EQ(notifications, 2);  // the discovery turn and the greeting turn
    EXPECT_TRUE(seen.test(static_cast<std::size_t>(SessionProperty::peers)));
    EXPECT_TRUE(seen.test(static_cast<std::size_t>(SessionProperty::log)));
}

}  // namespace
}  // namespace velmora::testing
