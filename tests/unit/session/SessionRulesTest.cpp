/*
 * Table tests of the pure session rules: reconnect back-off, relay election, round-robin
 * assignment, command targeting, latency arithmetic and summary text, plus the device limit and
 * the stored transport choice. Each case feeds fixed inputs and compares the exact result.
 */
#include <gtest/gtest.h>

#include "platform/Settings.h"
#include "session/DeviceLimit.h"
#include "session/SessionRules.h"

namespace velmora {
namespace {

using namespace SessionRules;

TEST(SessionRulesTest, ReconnectDelays) {
    // The delays start at one second and grow by 1.8 per attempt: attempt 5 is 1.8 to the fourth
    // power, 10.4976. Attempt 6 would be about 18.9, so it is capped at 15, as is every later
    // attempt.
    const std::pair<int, double> cases[] = {{1, 1.0},     {2, 1.8},  {3, 3.24},  {4, 5.832},
                                            {5, 10.4976}, {6, 15.0}, {12, 15.0}, {40, 15.0}};
    for (const auto& [attempt, delay] : cases) EXPECT_NEAR(reconnectDelay(attempt), delay, 1e-9);
    // Zero advances to one, while twelve stays at twelve.
    EXPECT_EQ(nextReconnectAttempt(0), 1);
    EXPECT_EQ(nextReconnectAttempt(12), 12);
}

TEST(SessionRulesTest, ElectionKeepsRanksAndFillsGaps) {
    struct Case {
        RelayRanks current;
        std::vector<std::string> candidates;
        RelayRanks expected;
    };
    // Each case gives the current R1, R2 and extras, the candidates in order, and the expected
    // ranks. A ranked peer that is still a candidate keeps its rank, and gaps fill from the
    // remaining candidates in order; in the third case only two extras are expected, so "e" is
    // left out.
    const Case cases[] = {
        {{}, {}, {}},
        {{}, {"a", "b"}, {"a", "b", {}}},
        {{}, {"a", "b", "c", "d", "e"}, {"a", "b", {"c", "d"}}},
        // R2 keeps its rank when R1 goes; the first candidate becomes R1.
        {{"a", "c", {}}, {"b", "c", "d"}, {"b", "c", {"d"}}},
        // Ranks survive reordering; extras are recomputed.
        {{"c", "a", {"b"}}, {"a", "b", "c", "d"}, {"c", "a", {"b", "d"}}},
        // A secondary equal to the new primary is dropped.
        {{"x", "a", {}}, {"a"}, {"a", std::nullopt, {}}},
    };
    for (const auto& c : cases) EXPECT_EQ(electRelays(c.current, c.candidates), c.expected);
}

TEST(SessionRulesTest, RoundRobinAssignment) {
    // Students are dealt in turn, 1 to A, 2 to B, 3 to A and so on, so A takes the odd one left
    // over.
    const auto lists = assignRoundRobin({"A", "B"}, {"1", "2", "3", "4", "5"});
    EXPECT_EQ(lists.at("A"), (std::vector<std::string>{"1", "3", "5"}));
    EXPECT_EQ(lists.at("B"), (std::vector<std::string>{"2", "4"}));
    // A relay with no students still gets an entry, holding an empty list.
    EXPECT_TRUE(assignRoundRobin({"A"}, {}).at("A").empty());
}

StudentPeer makePeer(std::string id, PeerNodeRole role, bool selected, bool online,
                     std::optional<std::string> relay = std::nullopt) {
    StudentPeer peer;
    peer.id = std::move(id);
    peer.role = role;
    peer.isSelected = selected;
    peer.isOnline = online;
    peer.assignedRelayID = std::move(relay);
    return peer;
}

TEST(SessionRulesTest, CommandTargets) {
    const std::vector<StudentPeer> peers{
        makePeer("R1", PeerNodeRole::relay, true, true),
        makePeer("R5", PeerNodeRole::relay, true, true),  // a fifth relay: not active
        makePeer("s1", PeerNodeRole::student, true, true, "R1"),
        makePeer("s2", PeerNodeRole::student, true, true, "gone"),
        makePeer("s3", PeerNodeRole::student, true, false),
        makePeer("s4", PeerNodeRole::student, false, true),
        makePeer("s5", PeerNodeRole::student, true, true),
    };
    // With R1 active, R5 is left out and s1 is reached through its relay. s2's relay is not
    // active, so s2 gets direct commands; s3 is offline, s4 unselected, which leaves R1, s2 and
    // s5. With no active relays every selected peer is a target, both relays and the offline s3
    // included.
    EXPECT_EQ(commandTargets(peers, {"R1"}), (std::vector<std::string>{"R1", "s2", "s5"}));
    EXPECT_EQ(commandTargets(peers, {}),
              (std::vector<std::string>{"R1", "R5", "s1", "s2", "s3", "s5"}));
}

TEST(SessionRulesTest, LatencyArithmetic) {
    EXPECT_EQ(averageLatency({}), 0);
    // (10 + 15) / 2 is 12.5 and the expected result is 12, so the fraction is dropped.
    EXPECT_EQ(averageLatency({{"a", 10}, {"b", 15}}), 12);
    // 100.0255 minus 100.0 seconds is 25.5 ms, expected as 25; a string time later than the second
    // argument gives zero.
    EXPECT_EQ(roundTripMillis(std::string("100.0"), 100.0255), 25);
    EXPECT_EQ(roundTripMillis(std::string("200.0"), 100.0), 0);
    // Text that does not parse in full, even with one trailing character, and a missing value both
    // give no result.
    EXPECT_EQ(roundTripMillis(std::string("abc"), 100.0), std::nullopt);
    EXPECT_EQ(roundTripMillis(std::string("1.0x"), 100.0), std::nullopt);
    EXPECT_EQ(roundTripMillis(std::nullopt, 100.0), std::nullopt);
}

TEST(SessionRulesTest, Summaries) {
    EXPECT_EQ(topologySummary(3, 0, false), "直接廣播模式（3 台學生）");
    EXPECT_EQ(topologySummary(5, 2, false), "1 → 2 中繼 → 5 學生");
    // The third flag adds the per-relay resolution note between the relay and student counts.
    EXPECT_EQ(topologySummary(5, 2, true), "1 → 2 中繼（R1:1080p / R2:720p 降規）→ 5 學生");
}

TEST(DeviceLimitTest, LimitAndTransportAdvice) {
    // Fifty passes; fifty-one returns a message.
    EXPECT_EQ(DeviceLimit::check(50), std::nullopt);
    EXPECT_EQ(DeviceLimit::check(51), "已選 51 台，超過上限（50 台）。");
    // The advice switches at five: six recommends multicast, five recommends unicast WebSocket.
    EXPECT_EQ(DeviceLimit::transportRecommendation(6),
              "目前 6 台 > 5 台，建議 UDP 組播：只發 1 份串流由 AP 複製，50 台也不佔滿 Wi-Fi。");
    EXPECT_EQ(DeviceLimit::transportRecommendation(5),
              "目前 5 台 ≤ 5 台，建議 WebSocket 單播：每台獨立串流、更穩定，不依賴 AP 的 multicast "
              "支援。");
    MemorySettingsStore settings;
    // An empty store and an unknown stored value both read back as WebSocket.
    EXPECT_EQ(DeviceLimit::transportMode(settings), TransportMode::websocket);
    settings.set("velmora.delta.transport", std::string("carrier-pigeon"));
    EXPECT_EQ(DeviceLimit::transportMode(settings), TransportMode::websocket);
    // Writing stores the lowercase name under the same key that is read back.
    DeviceLimit::setTransportMode(settings, TransportMode::udp);
    EXPECT_EQ(settings.string("velmora.delta.transport"), "udp");
    EXPECT_EQ(DeviceLimit::transportMode(settings), TransportMode::udp);
    EXPECT_EQ(label(TransportMode::udp), "UDP 組播");
    EXPECT_EQ(label(TransportMode::websocket), "WebSocket 單播");
}

}  // namespace
}  // namespace velmora
