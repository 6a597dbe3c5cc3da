/*
 * Drives a session through broadcast start, run and stop with the SessionTest fixture's
 * broadcaster, peer links, multicast senders, keep-awake counter and virtual loop, then checks
 * what each peer was sent and what the session reports. startBroadcast only records a start on the
 * broadcaster. The broadcast becomes active after the test calls that start's completion and
 * drains the loop, which startRunning does. Frames and sound are pushed through the broadcaster's
 * sink to see whether they reach multicast senders, relay links or student links. The TierTest
 * part starts with relays A and B plus two students, then checks how telemetry, round trips and
 * key-frame requests move B between tiers while A stays protected.
 */
#include "SessionFixture.h"
#include "media/RelayFramePacket.h"
#include "session/DeviceLimit.h"

namespace velmora::testing {
namespace {

class BroadcastTest : public SessionTest {
  protected:
    // UDP transport makes a room without relays use multicast.
    void useUdp() { DeviceLimit::setTransportMode(settings, TransportMode::udp); }
    /// Starts and lets the broadcaster report that capture runs.
    void startRunning() {
        session->startBroadcast();
        ASSERT_FALSE(broadcaster.starts.empty());
        // Calls the latest start's completion, standing in for capture reporting that it runs;
        // draining the loop afterwards delivers the queued result before activity is checked.
        broadcaster.starts.back().completion();
        loop.runUntilIdle();
        ASSERT_TRUE(session->broadcastActive());
    }
    // Payload text of every message of one type sent to the named link, with absent payloads as
    // empty strings; links.at throws on an unknown name.
    std::vector<std::string> payloadsOf(const std::string& name, CommandType type) const {
        std::vector<std::string> out;
        for (const auto& m : links.at(name)->sentOfType(type))
            out.push_back(m.payload.value_or(""));
        return out;
    }
    std::size_t countOf(const std::string& name, CommandType type) const {
        return links.at(name)->sentOfType(type).size();
    }
    // Six-byte frame: the "VLHV" tag, a key flag of 1 or 0, and a marker byte 7.
    static Bytes frame(bool key) { return Bytes{'V', 'L', 'H', 'V', std::uint8_t(key ? 1 : 0), 7}; }
    // The pong carries the reference time minus the round trip in seconds, so rttMs 120 sends now
    // minus 0.12; the 80 ms advance spaces successive pongs apart.
    void pong(const std::string& name, int rttMs) {
        links[name]->receive(CommandMessage(CommandType::pong, {}, {},
                                            std::to_string(wall.referenceNow() - rttMs / 1000.0)));
        loop.runUntilIdle();
        loop.advance(80ms);
    }
    // Sends a telemetry report from the named relay with slot 2 and one downstream; congested is a
    // running total, so only the rise since the last report counts as new events.
    void telemetry(const std::string& name, std::uint64_t congested) {
        links[name]->receive(CommandMessage::relayTelemetry(
            RelayTelemetryPayload("node-" + name, 2, true, 1, 0, 0, 0, 0, 0, congested), "node",
            name));
        loop.runUntilIdle();
    }
};

TEST_F(BroadcastTest, AStartWithNobodySelectedIsRefusedAndTellsNobody) {
    // makeRoom(0, 2) gives no relays and students S1 and S2, all selected until selectAll(false)
    // clears them.
    makeRoom(0, 2);
    session->selectAll(false);
    session->startBroadcast();
    EXPECT_EQ(session->broadcastError(), "請先勾選至少一位學生再開始廣播");
    EXPECT_TRUE(logged("⚠️ 無法開始廣播：請先勾選學生"));
    EXPECT_TRUE(broadcaster.starts.empty());
    EXPECT_EQ(countOf("S1", CommandType::streamStart), 0u);
    EXPECT_EQ(keepAwake.engages, 0);
}

TEST_F(BroadcastTest, OfflineSelectedStudentsOnlyStartWithOnePeerAndNobodyTold) {
    // S1, the only student, goes offline but stays selected; the start still reaches the
    // broadcaster and takes the keep-awake hold, while no streamStart is sent.
    makeRoom(0, 1);
    links["S1"]->lose();
    loop.runUntilIdle();
    session->startBroadcast();
    ASSERT_EQ(broadcaster.starts.size(), 1u);
    EXPECT_EQ(broadcaster.starts[0].peerCount, 1);
    EXPECT_FALSE(broadcaster.starts[0].isMulticast);
    for (const auto& link : network.links)
        EXPECT_TRUE(link->sentOfType(CommandType::streamStart).empty());
    EXPECT_FALSE(session->broadcastActive());  // until the broadcaster reports capture
    EXPECT_EQ(keepAwake.holds, 1);
}

TEST_F(BroadcastTest, UdpWithoutRelaysIsMulticastWithBothSendersStarted) {
    makeRoom(0, 2);
    useUdp();
    // With UDP and no relays, each student is told "multicast"; the video sender starts on port
    // 7100 and the audio sender on 7200, both toward group 239.255.42.99.
    EXPECT_TRUE(session->effectiveUseMulticast());
    session->startBroadcast();
    ASSERT_EQ(broadcaster.starts.size(), 1u);
    EXPECT_EQ(broadcaster.starts[0].peerCount, 2);
    EXPECT_TRUE(broadcaster.starts[0].isMulticast);
    EXPECT_EQ(payloadsOf("S1", CommandType::streamStart), std::vector<std::string>{"multicast"});
    ASSERT_EQ(multicastSenders.size(), 2u);
    ASSERT_EQ(multicastSenders[0]->starts.size(), 1u);
    EXPECT_EQ(multicastSenders[0]->starts[0].first, 7100);
    EXPECT_EQ(multicastSenders[1]->starts[0].first, 7200);
    EXPECT_EQ(multicastSenders[0]->starts[0].second, "239.255.42.99");
    // Frames flow from the first one on, before capture is reported: to the group only.
    broadcaster.sink->onFrame(frame(true));
    broadcaster.sink->onSoundCastPacket(Bytes{'V', 'L', 'S', '2'});
    // Before any completion, the frame reaches only the video sender and the sound packet only the
    // audio sender; no student link gets either one.
    EXPECT_EQ(multicastSenders[0]->sent.size(), 1u);
    EXPECT_EQ(multicastSenders[1]->sent.size(), 1u);
    EXPECT_TRUE(links["S1"]->frames.empty() && links["S1"]->sounds.empty());
}

TEST_F(BroadcastTest, WithAnActiveRelayTheBroadcastIsUnicastWhateverTheMode) {
    // makeRoom(1, 2) adds relay A; with a relay the session picks unicast even in UDP mode, and
    // only A is told to start.
    makeRoom(1, 2);
    useUdp();
    session->startBroadcast();
    EXPECT_EQ(payloadsOf("A", CommandType::streamStart), std::vector<std::string>{"unicast"});
    EXPECT_EQ(countOf("S1", CommandType::streamStart), 0u);  // served by the relay
    EXPECT_TRUE(multicastSenders[0]->starts.empty());
    // The broadcaster is asked for the primary tier only; the pair becomes (true, true) once a
    // relay moves to the secondary tier.
    EXPECT_EQ(broadcaster.simulcast, std::make_pair(true, false));
    // The relay gets primary tier packets; the primary handler carries nothing in relay mode.
    broadcaster.sink->onFrame(frame(true));
    // A plain frame goes nowhere in relay mode; only the primary simulcast frame reaches A,
    // wrapped in a relay frame packet tagged primary.
    EXPECT_TRUE(links["A"]->frames.empty());
    broadcaster.sink->onSimulcastFrame(StreamTier::primary, frame(true));
    ASSERT_EQ(links["A"]->frames.size(), 1u);
    EXPECT_EQ(RelayFramePacket::unpack(*links["A"]->frames[0].data)->tier, StreamTier::primary);
}

TEST_F(BroadcastTest, AUdpBroadcastThatLosesItsOnlyRelayGoesToTheGroup) {
    makeRoom(1, 2);
    useUdp();
    startRunning();
    EXPECT_TRUE(multicastSenders[0]->starts.empty());
    // Losing the only relay while running over UDP starts both multicast senders and tells the
    // students "multicast"; frames then go to the group instead of links.
    links["A"]->lose();
    loop.runUntilIdle();
    EXPECT_EQ(multicastSenders[0]->starts.size(), 1u);
    EXPECT_EQ(multicastSenders[1]->starts.size(), 1u);
    EXPECT_EQ(payloadsOf("S1", CommandType::streamStart), std::vector<std::string>{"multicast"});
    broadcaster.sink->onFrame(frame(true));
    EXPECT_EQ(multicastSenders[0]->sent.size(), 1u);
    EXPECT_TRUE(links["S1"]->frames.empty());
}

TEST_F(BroadcastTest, AMulticastSenderThatCannotStartRefusesTheBroadcast) {
    makeRoom(0, 1);
    useUdp();
    // The audio sender fails, so the whole start is refused, and the video sender that was already
    // started gets stopped again.
    multicastSenders[1]->failure = "找不到可用的網路介面";
    session->startBroadcast();
    // The reported error joins a fixed prefix with the sender's failure text, and the log line
    // adds a warning prefix.
    const std::string text = "組播發送端啟動失敗：找不到可用的網路介面";
    EXPECT_EQ(session->broadcastError(), text);
    EXPECT_TRUE(logged("⚠️ 無法開始廣播：" + text));
    EXPECT_TRUE(broadcaster.starts.empty());
    EXPECT_EQ(countOf("S1", CommandType::streamStart), 0u);
    EXPECT_EQ(keepAwake.holds, 0);
    EXPECT_GE(multicastSenders[0]->stops, 1);
}

TEST_F(BroadcastTest, CompletionPublishesTheRunningStreamAndStopUndoesIt) {
    makeRoom(0, 2);
    // Before a broadcast runs, the stream texts show adaptive placeholders; after completion they
    // show the running 1920×1080 at 30 fps and 12.3 Mbps.
    EXPECT_EQ(session->streamBitrateText(), "Adaptive");
    EXPECT_EQ(session->streamResolutionText(), "Retina Adaptive");
    EXPECT_EQ(session->streamFPSText(), "30/60");
    startRunning();
    EXPECT_TRUE(logged("開始廣播教師屏幕（畫質：高 · 1920×1080 @30fps · 目標 2 台）"));
    // Completion asks for one plain key frame.
    EXPECT_EQ(broadcaster.plainKeyframes, 1);
    EXPECT_EQ(session->streamResolutionText(), "1920×1080 (30fps)");
    EXPECT_EQ(session->streamFPSText(), "30");
    EXPECT_EQ(session->streamBitrateText(), "12.3 Mbps");
    // The duration counts whole seconds of virtual time since completion: 3 s advanced gives 3.
    loop.advance(3s);
    EXPECT_EQ(session->broadcastDuration(), 3);
    broadcaster.sink->onFrame(frame(true));
    EXPECT_EQ(links["S1"]->frames.size(), 1u);
    // Both students hold the same data object rather than separate copies.
    EXPECT_EQ(links["S1"]->frames[0].data, links["S2"]->frames[0].data);
    loop.runUntilIdle();
    // Stress stats get one batch of 1 frame and 6 bytes, the size of the frame built by frame().
    EXPECT_EQ(stress.batches, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 6}}));

    // Toggling while active stops the broadcaster, sends each student a streamStop, releases the
    // hold and resets the duration, which stays 0 as time passes; later frames are dropped.
    session->toggleBroadcast();
    EXPECT_FALSE(session->broadcastActive());
    EXPECT_EQ(broadcaster.stops, 1);
    EXPECT_EQ(countOf("S1", CommandType::streamStop), 1u);
    EXPECT_EQ(countOf("S2", CommandType::streamStop), 1u);
    EXPECT_TRUE(logged("已停止廣播"));
    EXPECT_EQ(keepAwake.holds, 0);
    EXPECT_EQ(session->broadcastDuration(), 0);
    broadcaster.sink->onFrame(frame(true));
    EXPECT_EQ(links["S1"]->frames.size(), 1u);
    loop.advance(2s);
    EXPECT_EQ(session->broadcastDuration(), 0);
}

TEST_F(BroadcastTest, ABroadcasterErrorUndoesTheStartAndCountsAsAFault) {
    makeRoom(0, 1);
    session->startBroadcast();
    // The error arrives before any completion; the session undoes the start, stops S1, releases
    // the hold and records the text with a "!" prefix as a stress event.
    broadcaster.starts[0].onError("未找到可廣播的顯示器。");
    loop.runUntilIdle();
    EXPECT_FALSE(session->broadcastActive());
    EXPECT_EQ(session->broadcastError(), "未找到可廣播的顯示器。");
    EXPECT_TRUE(logged("廣播錯誤：未找到可廣播的顯示器。"));
    EXPECT_EQ(countOf("S1", CommandType::streamStop), 1u);
    EXPECT_EQ(keepAwake.holds, 0);
    EXPECT_EQ(stress.events.back(), "!未找到可廣播的顯示器。");
    broadcaster.sink->onFrame(frame(true));
    EXPECT_TRUE(links["S1"]->frames.empty());
}

TEST_F(BroadcastTest, TargetsFollowTheSelectionWithTwoKeyFramesForANewcomer) {
    makeRoom(0, 3);
    // S3 is deselected before the start and selected again while running, so it joins as a
    // newcomer.
    session->setSelected(idOf("S3"), false);
    startRunning();
    const int before = broadcaster.plainKeyframes;
    session->setSelected(idOf("S3"), true);
    EXPECT_EQ(payloadsOf("S3", CommandType::streamStart), std::vector<std::string>{"unicast"});
    // Joining sends S3 a unicast streamStart, asks for a key frame at once and reports a load of 3
    // targets.
    EXPECT_EQ(broadcaster.plainKeyframes, before + 1);
    EXPECT_EQ(broadcaster.loads.back(), std::make_pair(3, false));
    // The second key frame comes exactly 150 ms after the join: nothing at 149 ms, one more at 150
    // ms.
    loop.advance(149ms);
    EXPECT_EQ(broadcaster.plainKeyframes, before + 1);
    loop.advance(1ms);
    EXPECT_EQ(broadcaster.plainKeyframes, before + 2);
    broadcaster.sink->onFrame(frame(true));
    EXPECT_EQ(links["S3"]->frames.size(), 1u);

    // Deselecting S1 sends only S1 a streamStop and drops it from frame targets, while S2 keeps
    // getting frames.
    session->setSelected(idOf("S1"), false);
    EXPECT_EQ(countOf("S1", CommandType::streamStop), 1u);
    EXPECT_EQ(countOf("S2", CommandType::streamStop), 0u);
    broadcaster.sink->onFrame(frame(false));
    EXPECT_EQ(links["S1"]->frames.size(), 1u);
    EXPECT_EQ(links["S2"]->frames.size(), 2u);
}

TEST_F(BroadcastTest, QualityRestartsARunningBroadcastAndTheSoundSwitchDoesNot) {
    makeRoom(0, 1);
    startRunning();
    const auto logSize = session->logLinesAppended();
    // The quality already in use changes nothing, not even the log.
    session->setBroadcastQuality(BroadcastQuality::high);  // unchanged: nothing
    EXPECT_EQ(session->logLinesAppended(), logSize);
    EXPECT_EQ(broadcaster.starts.size(), 1u);

    // A new quality restarts the running broadcast with a stop and a second start to S1, while the
    // keep-awake hold stays taken.
    session->setBroadcastQuality(BroadcastQuality::mid);
    EXPECT_TRUE(logged("廣播畫質切換為「中」"));
    EXPECT_EQ(broadcaster.quality, BroadcastQuality::mid);
    ASSERT_EQ(broadcaster.starts.size(), 2u);
    EXPECT_EQ(countOf("S1", CommandType::streamStop), 1u);
    EXPECT_EQ(countOf("S1", CommandType::streamStart), 2u);
    EXPECT_EQ(keepAwake.holds, 1);  // a restart keeps the hold

    auto picture = std::make_shared<BgraImage>();
    // Preview and level callbacks reach the session only after the loop drains.
    broadcaster.onPreview(picture);
    loop.runUntilIdle();
    EXPECT_EQ(session->previewImage(), picture);
    broadcaster.onLevel(0.5f);
    loop.runUntilIdle();
    EXPECT_EQ(session->audioInputLevel(), 0.5f);
    // Muting sets the broadcaster's mute flag, resets the level to 0 and logs a line without a
    // restart, so the start count stays at 2.
    session->setBroadcastWithAudio(false);
    EXPECT_EQ(broadcaster.muted, true);
    EXPECT_EQ(session->audioInputLevel(), 0.0f);
    EXPECT_TRUE(logged("已靜音聲音廣播（畫面零中斷持續傳送）"));
    EXPECT_EQ(broadcaster.starts.size(), 2u);
    session->setBroadcastWithAudio(true);
    EXPECT_TRUE(logged("已開啟聲音廣播（48kHz 立體聲即時同步）"));
}

TEST_F(BroadcastTest, TheChimeOutsideABroadcastReachesItsTargetsForOneAndAHalfSeconds) {
    makeRoom(0, 2);
    session->setSelected(idOf("S2"), false);
    // Outside a broadcast the chime goes only to selected students: S1 gets the first packet, the
    // packet after 1600 ms is dropped and deselected S2 gets none.
    session->sendTestAudioChime();
    EXPECT_EQ(broadcaster.chimes, 1);
    broadcaster.sink->onSoundCastPacket(Bytes{1});
    loop.advance(1600ms);
    broadcaster.sink->onSoundCastPacket(Bytes{2});
    EXPECT_EQ(links["S1"]->sounds.size(), 1u);
    EXPECT_TRUE(links["S2"]->sounds.empty());
}

// ---- Relay tiers while broadcasting --------------------------------------------------------

class TierTest : public BroadcastTest {
  protected:
    // Each tier test starts with relays A and B and two students, with the broadcast already
    // running.
    void SetUp() override {
        BroadcastTest::SetUp();
        makeRoom(2, 2);
        startRunning();
    }
    // Reads the tier the session has on record for that peer.
    StreamTier tierOf(const std::string& name) const { return peer(name).activeTier; }
};

TEST_F(TierTest, TelemetryCongestionLowersRelayTwoAndMovesItToTheSecondaryStream) {
    // The total 10 only sets the baseline for later reports.
    telemetry("B", 10);
    telemetry("B", 11);  // one event with an unknown round trip: not congested
    EXPECT_EQ(tierOf("B"), StreamTier::primary);
    // A rise of two events without a known round trip moves B to the secondary tier, logs the
    // degrade reason, enables secondary simulcast and asks for a secondary key frame at once and
    // another 120 ms later.
    telemetry("B", 13);
    EXPECT_EQ(tierOf("B"), StreamTier::secondary);
    EXPECT_TRUE(logged(
        "⚠️ 次通道 B 觸發 Tier-2 降規至 720p（relay-congestion+2），主通道維持 "
        "≥1080p"));
    EXPECT_EQ(broadcaster.simulcast, std::make_pair(true, true));
    EXPECT_EQ(broadcaster.secondaryKeyframes, 1);
    loop.advance(120ms);
    EXPECT_EQ(broadcaster.secondaryKeyframes, 2);
    broadcaster.sink->onSimulcastFrame(StreamTier::primary, frame(true));
    broadcaster.sink->onSimulcastFrame(StreamTier::secondary, frame(true));
    // After the move B gets only the secondary packet and A only the primary one.
    ASSERT_EQ(links["B"]->frames.size(), 1u);
    EXPECT_EQ(RelayFramePacket::unpack(*links["B"]->frames[0].data)->tier, StreamTier::secondary);
    EXPECT_EQ(links["A"]->frames.size(), 1u);

    // Four clean reports within 8 s do not raise it; the first after 8 s does.
    for (int i = 0; i < 4; ++i) telemetry("B", 13);
    // The four reports brought no new events, yet less than 8 s has passed, so B stays secondary.
    EXPECT_EQ(tierOf("B"), StreamTier::secondary);
    // After 8 s the first clean report restores the primary tier, asks for a plain key frame and
    // turns secondary simulcast off.
    loop.advance(8s);
    const int primaryKeyframes = broadcaster.plainKeyframes;
    telemetry("B", 13);
    EXPECT_EQ(tierOf("B"), StreamTier::primary);
    EXPECT_EQ(broadcaster.plainKeyframes, primaryKeyframes + 1);
    EXPECT_EQ(broadcaster.simulcast, std::make_pair(true, false));
}

TEST_F(TierTest, OneCongestionEventLowersOnlyWithAHighRoundTrip) {
    // A known 120 ms round trip makes a single new event enough to lower B.
    pong("B", 120);
    telemetry("B", 10);
    telemetry("B", 11);
    EXPECT_EQ(tierOf("B"), StreamTier::secondary);
}

TEST_F(TierTest, ThreeSlowPongsInARowLowerRelayTwo) {
    // Only a round trip above 150 ms counts as slow; exactly 150 breaks the streak, and three slow
    // pongs in a row are needed, so the sixth pong lowers B and the reason names 151 ms.
    pong("B", 151);
    pong("B", 200);
    pong("B", 150);  // resets the count
    pong("B", 151);
    pong("B", 151);
    EXPECT_EQ(tierOf("B"), StreamTier::primary);
    pong("B", 151);
    EXPECT_EQ(tierOf("B"), StreamTier::secondary);
    EXPECT_TRUE(logLinesStartingWith("⚠️ 次通道 B")[0].find("high-rtt-151ms") !=
                std::string::npos);
}

TEST_F(TierTest, TwoUplinkKeyFrameRequestsWithinSixSecondsLowerRelayTwo) {
    // Key-frame requests count within a 6 s window: the 6.1 s gap ages the first out, while the
    // third comes 5 s after the second, so two fall in the window and B is lowered.
    links["B"]->onKeyframe();
    loop.runUntilIdle();
    loop.advance(6100ms);
    links["B"]->onKeyframe();  // the first has aged out
    loop.runUntilIdle();
    EXPECT_EQ(tierOf("B"), StreamTier::primary);
    loop.advance(5s);
    links["B"]->onKeyframe();
    loop.runUntilIdle();
    EXPECT_EQ(tierOf("B"), StreamTier::secondary);
    EXPECT_EQ(broadcaster.keyframes, 3);  // each request also asks for a congestion key frame
}

TEST_F(TierTest, RelayOneOnlyLogsTheProtectionLine) {
    // Relay A as primary relay 1 is protected: a manual secondary request only logs, leaving its
    // tier, its relayDegrade count and the secondary key frames unchanged.
    const auto assigns = countOf("A", CommandType::relayDegrade);
    session->setRelayTier(StreamTier::secondary, idOf("A"), "manual");
    EXPECT_TRUE(
        logged("🛡️ Primary Relay 1 受保護，維持 ≥1080p（忽略降規：manual）"));
    EXPECT_EQ(tierOf("A"), StreamTier::primary);
    EXPECT_EQ(countOf("A", CommandType::relayDegrade), assigns);
    EXPECT_EQ(broadcaster.secondaryKeyframes, 0);
}

}  // namespace
}  // namespace velmora::testing
