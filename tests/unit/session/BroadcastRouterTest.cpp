/*
 * Exercises BroadcastRouter alone, with a virtual loop, two multicast senders (video given first,
 * audio second) and a statistics callback that records (frames, bytes) batches. Tests install a
 * Snapshot of the active flag, mode flags and target link lists, push frames and sound packets,
 * then inspect what each link record or sender received. clear() makes the router inactive and
 * stops both senders, and a new snapshot restarts the numbering. Sequence numbers are read by
 * unpacking the relay frame packets stored on each link.
 */
#include <gtest/gtest.h>

#include "SessionFakes.h"
#include "media/RelayFramePacket.h"
#include "session/BroadcastRouter.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

// Six-byte test frame: the "VLHV" tag, a key flag and a marker byte that tells frames apart.
Bytes h264Frame(bool key, std::uint8_t marker = 0) {
    Bytes frame{'V', 'L', 'H', 'V', static_cast<std::uint8_t>(key ? 1 : 0)};
    frame.push_back(marker);
    return frame;
}

class BroadcastRouterTest : public ::testing::Test {
  protected:
    // Each sender writes into a record the test keeps, and the callback appends every statistics
    // batch.
    BroadcastRouterTest()
        : router(loop, std::make_unique<FakeMulticastSender>(video),
                 std::make_unique<FakeMulticastSender>(audio),
                 [this](std::int64_t frames, std::int64_t bytes) {
                     batches.emplace_back(frames, bytes);
                 }) {}

    // The record shares the loop so the link can queue work on it; the test reads the record while
    // the router gets the link.
    std::pair<std::shared_ptr<LinkRecord>, std::shared_ptr<PeerLink>> makeLink() {
        auto record = std::make_shared<LinkRecord>();
        record->loop = &loop;
        return {record, std::make_shared<FakeLink>(record)};
    }
    // 0xFFFFFFFF marks a frame that does not unpack as a relay frame packet, so such a frame shows
    // up in the list.
    static std::vector<std::uint32_t> seqs(const LinkRecord& link) {
        std::vector<std::uint32_t> out;
        for (const auto& frame : link.frames) {
            auto packet = RelayFramePacket::unpack(*frame.data);
            out.push_back(packet ? packet->seq : 0xFFFF'FFFFu);
        }
        return out;
    }

    VirtualEventLoop loop;
    std::shared_ptr<FakeMulticastSender::Record> video =
        std::make_shared<FakeMulticastSender::Record>();
    std::shared_ptr<FakeMulticastSender::Record> audio =
        std::make_shared<FakeMulticastSender::Record>();
    std::vector<std::pair<std::int64_t, std::int64_t>> batches;
    // Declared last because members are built in declaration order, so the loop, records and
    // batches exist when the constructor passes them to the router.
    BroadcastRouter router;
};

TEST_F(BroadcastRouterTest, UnicastWrapsEachFrameOnceNumbersItAndRestartsAfterClear) {
    auto [a, linkA] = makeLink();
    auto [b, linkB] = makeLink();
    // A frame with no active snapshot is dropped without using a sequence number, so the first
    // sent frame is 0.
    router.onFrame(h264Frame(true));  // inactive: dropped, not numbered
    BroadcastRouter::Snapshot snapshot;
    snapshot.isActive = true;
    snapshot.targets = {linkA, linkB};
    router.setSnapshot(snapshot);
    router.onFrame(h264Frame(true));
    router.onFrame(h264Frame(false));
    EXPECT_EQ(seqs(*a), (std::vector<std::uint32_t>{0, 1}));
    // One packet shared by every receiver, classified from the inner frame.
    EXPECT_EQ(a->frames[0].data, b->frames[0].data);
    EXPECT_TRUE(a->frames[0].isKeyframe && a->frames[0].isH264);
    EXPECT_FALSE(a->frames[1].isKeyframe);
    const auto packet = RelayFramePacket::unpack(*a->frames[1].data);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->tier, StreamTier::primary);
    EXPECT_EQ(packet->innerVLHV, h264Frame(false));

    // After clear the router is inactive, and the next snapshot makes numbering start again at 0.
    router.clear();
    EXPECT_EQ(video->stops, 1);
    EXPECT_EQ(audio->stops, 1);
    router.onFrame(h264Frame(true));  // cleared: inactive
    EXPECT_EQ(a->frames.size(), 2u);
    router.setSnapshot(snapshot);
    router.onFrame(h264Frame(true));
    EXPECT_EQ(seqs(*a).back(), 0u);
}

TEST_F(BroadcastRouterTest, FramesThatAreNotH264GoAsKeyFrames) {
    auto [a, link] = makeLink();
    BroadcastRouter::Snapshot snapshot;
    snapshot.isActive = true;
    snapshot.targets = {link};
    router.setSnapshot(snapshot);
    // A bare tag with no flag byte, a different tag and an empty buffer all go out as key frames
    // not marked H264.
    const std::vector<Bytes> frames = {{'V', 'L', 'H', 'V'}, {'J', 'P', 'E', 'G', 0, 0}, {}};
    for (const auto& frame : frames) router.onFrame(frame);
    ASSERT_EQ(a->frames.size(), frames.size());
    for (const auto& sent : a->frames) {
        EXPECT_TRUE(sent.isKeyframe);
        EXPECT_FALSE(sent.isH264);
    }
}

TEST_F(BroadcastRouterTest, RelayModeSendsTiersToRelaysAndWireFramesToDirectStudents) {
    auto [r1, linkR1] = makeLink();
    auto [r2, linkR2] = makeLink();
    auto [direct, linkDirect] = makeLink();
    BroadcastRouter::Snapshot snapshot;
    snapshot.isActive = true;
    // Relay mode: R1 is the primary relay, R2 the secondary one, and a third link is served
    // directly.
    snapshot.useRelayVLT2 = true;
    snapshot.targets = {linkR1, linkR2};
    snapshot.primaryTargets = {linkR1};
    snapshot.secondaryTargets = {linkR2};
    snapshot.directTargets = {linkDirect};
    router.setSnapshot(snapshot);

    router.onFrame(h264Frame(true));  // the primary handler forwards nothing in relay mode
    EXPECT_TRUE(r1->frames.empty() && r2->frames.empty() && direct->frames.empty());

    router.onSimulcastFrame(StreamTier::primary, h264Frame(true, 1));
    router.onSimulcastFrame(StreamTier::secondary, h264Frame(true, 2));
    router.onSimulcastFrame(StreamTier::secondary, h264Frame(false, 3));
    router.onSimulcastFrame(StreamTier::primary, h264Frame(false, 4));
    // Each tier keeps its own numbering, so R1 and R2 both see 0 and 1.
    EXPECT_EQ(seqs(*r1), (std::vector<std::uint32_t>{0, 1}));
    EXPECT_EQ(seqs(*r2), (std::vector<std::uint32_t>{0, 1}));
    for (const auto& frame : r2->frames)
        EXPECT_EQ(RelayFramePacket::unpack(*frame.data)->tier, StreamTier::secondary);
    // The directly served student gets the primary frames as "VLFR", never the secondary.
    ASSERT_EQ(direct->frames.size(), 2u);
    // Direct students get "VLFR" followed by the inner frame, not a relay frame packet.
    Bytes expected{'V', 'L', 'F', 'R'};
    const Bytes inner = h264Frame(true, 1);
    expected.insert(expected.end(), inner.begin(), inner.end());
    EXPECT_EQ(*direct->frames[0].data, expected);
    EXPECT_TRUE(direct->frames[0].isKeyframe && direct->frames[0].isH264);
    EXPECT_FALSE(direct->frames[1].isKeyframe);

    // Every sound packet reaches the relays of both tiers and the direct students.
    router.onSoundCastPacket(Bytes{'V', 'L', 'S', '2'});
    // Sound has no tiers, so one packet reaches R1, R2 and the direct student.
    EXPECT_EQ(r1->sounds.size(), 1u);
    EXPECT_EQ(r2->sounds.size(), 1u);
    EXPECT_EQ(direct->sounds.size(), 1u);
}

TEST_F(BroadcastRouterTest, MulticastSendsToTheSendersAndNeverToConnections) {
    auto [a, link] = makeLink();
    BroadcastRouter::Snapshot snapshot;
    snapshot.isActive = true;
    snapshot.useMulticast = true;
    snapshot.targets = {link};
    router.setSnapshot(snapshot);
    router.onFrame(h264Frame(true));
    router.onSimulcastFrame(StreamTier::primary, h264Frame(true));  // only for relay mode
    router.onSoundCastPacket(Bytes{'V', 'L', 'S', '2'});
    // Only one video packet was sent, since the simulcast frame is ignored here; it is numbered 0,
    // while audio goes to its sender unwrapped.
    ASSERT_EQ(video->sent.size(), 1u);
    EXPECT_EQ(RelayFramePacket::unpack(video->sent[0])->seq, 0u);
    EXPECT_EQ(audio->sent, (std::vector<Bytes>{{'V', 'L', 'S', '2'}}));
    EXPECT_TRUE(a->frames.empty());
    EXPECT_TRUE(a->sounds.empty());
}

TEST_F(BroadcastRouterTest, TheChimeWindowLastsOneAndAHalfSecondsOutsideABroadcast) {
    auto [chime, chimeLink] = makeLink();
    auto [student, studentLink] = makeLink();
    // With no window and no active snapshot the packet is dropped.
    router.onSoundCastPacket(Bytes{1});  // no window: dropped
    router.openChimeWindow({chimeLink});
    router.onSoundCastPacket(Bytes{2});
    loop.advance(1500ms);
    // The window includes its 1500 ms edge; a packet 1 ms later is dropped.
    router.onSoundCastPacket(Bytes{3});
    loop.advance(1ms);
    router.onSoundCastPacket(Bytes{4});
    ASSERT_EQ(chime->sounds.size(), 2u);
    EXPECT_EQ(*chime->sounds[1], Bytes{3});

    // During a broadcast the chime window is not used: sound follows the snapshot.
    router.openChimeWindow({chimeLink});
    // An active snapshot takes over from the newly opened chime window, so sound goes only to the
    // snapshot's targets.
    BroadcastRouter::Snapshot snapshot;
    snapshot.isActive = true;
    snapshot.targets = {studentLink};
    router.setSnapshot(snapshot);
    router.onSoundCastPacket(Bytes{5});
    EXPECT_EQ(chime->sounds.size(), 2u);
    EXPECT_EQ(student->sounds.size(), 1u);
}

TEST_F(BroadcastRouterTest, StatisticsReachTheMainLoopAtMostTwiceASecond) {
    BroadcastRouter::Snapshot snapshot;
    snapshot.isActive = true;
    // Thirty frames 33 ms apart span about one second of virtual time.
    router.setSnapshot(snapshot);  // no receivers: frames are still counted
    for (int i = 0; i < 30; ++i) {
        router.onFrame(h264Frame(false));  // 6 bytes each
        loop.advance(33ms);
    }
    // Drains the loop so batches posted to it reach the callback.
    loop.runUntilIdle();
    // The first frame flushes at once; then one batch per 0.5 s of frames.
    ASSERT_GE(batches.size(), 2u);
    EXPECT_LE(batches.size(), 3u);
    std::int64_t frames = 0;
    for (const auto& [n, bytes] : batches) {
        frames += n;
        EXPECT_EQ(bytes, n * 6);
    }
    EXPECT_LE(frames, 30);
    EXPECT_GE(frames, 16);
}

}  // namespace
}  // namespace velmora::testing
