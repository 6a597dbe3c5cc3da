/*
 * Drives PeerMediaQueues through a harness that records the kind and first byte of everything
 * handed to the writer. The tests pin its limits: two frames and 256 KiB in flight, a two-deep
 * video queue capped at 512 KiB, 48 audio messages in flight and 64 queued, and a keyframe request
 * every two seconds. Once an H.264 delta is dropped, deltas are refused until a keyframe arrives;
 * a keyframe clears queued deltas and goes next.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "net/PeerMediaQueues.h"

namespace velmora {
namespace {

using Kind = PeerMediaQueues::Kind;

/// A message of `size` bytes whose first byte tells it apart.
SharedBytes message(std::size_t size, std::uint8_t tag) {
    auto bytes = std::make_shared<Bytes>(size, 0);
    (*bytes)[0] = tag;
    return bytes;
}

/// The queues with a sink that records what was handed to the writer.
struct Harness {
    PeerMediaQueues queues;
    std::vector<std::pair<Kind, std::uint8_t>> handed;

    // Hands over whatever the in-flight budgets let through and keeps only kind and tag, so tests
    // compare orders of tags.
    void drain() {
        queues.drain(
            [this](Kind kind, const SharedBytes& data) { handed.emplace_back(kind, (*data)[0]); });
    }
    // Queues an H.264 delta and drains at once, returning queuePrepackedFrame's result, which
    // these tests expect to be true when the delta is refused.
    bool delta(std::size_t size, std::uint8_t tag) {
        const bool dropped = queues.queuePrepackedFrame(message(size, tag), false, true);
        drain();
        return dropped;
    }
    void keyframe(std::size_t size, std::uint8_t tag) {
        queues.queuePrepackedFrame(message(size, tag), true, true);
        drain();
    }
    std::vector<std::uint8_t> handedTags(Kind kind) const {
        std::vector<std::uint8_t> tags;
        for (auto [k, tag] : handed) {
            if (k == kind) tags.push_back(tag);
        }
        return tags;
    }
};

TEST(PeerMediaQueuesTest, KeyframeDiscardsQueuedDeltasAndGoesNext) {
    Harness h;
    EXPECT_FALSE(h.delta(1000, 1));
    EXPECT_FALSE(h.delta(1000, 2));  // two in flight
    EXPECT_FALSE(h.delta(1000, 3));
    EXPECT_FALSE(h.delta(1000, 4));  // two queued
    EXPECT_EQ(h.queues.pendingVideoQueue.size(), 2u);
    EXPECT_EQ(h.queues.pendingVideoBytes, 2000u);

    // With two already in flight the keyframe cannot go yet: it drops the queued deltas 3 and 4
    // and waits as the pending keyframe.
    h.keyframe(5000, 9);
    EXPECT_TRUE(h.queues.pendingVideoQueue.empty());
    EXPECT_EQ(h.queues.pendingVideoBytes, 0u);
    EXPECT_TRUE(h.queues.pendingKeyframe);

    // One completion frees a slot and the 5000-byte keyframe fits the byte budget, so it goes
    // ahead of anything else.
    h.queues.frameCompleted(1000);
    h.drain();
    EXPECT_EQ(h.handedTags(Kind::frame), (std::vector<std::uint8_t>{1, 2, 9}));
    h.queues.frameCompleted(1000);
    h.queues.frameCompleted(5000);
    h.drain();
    EXPECT_EQ(h.handedTags(Kind::frame).size(), 3u);  // 3 and 4 are gone
}

TEST(PeerMediaQueuesTest, ANewerKeyframeReplacesAPendingOne) {
    Harness h;
    h.delta(1000, 1);
    h.delta(1000, 2);
    h.keyframe(1000, 8);
    // Keyframe 8 is replaced while still pending and never reaches the writer.
    h.keyframe(1000, 9);
    h.queues.frameCompleted(1000);
    h.queues.frameCompleted(1000);
    h.drain();
    EXPECT_EQ(h.handedTags(Kind::frame), (std::vector<std::uint8_t>{1, 2, 9}));
}

TEST(PeerMediaQueuesTest, DroppedDeltaDropsEveryDeltaUntilAKeyframe) {
    Harness h;
    h.delta(1000, 1);
    h.delta(1000, 2);
    h.delta(1000, 3);
    h.delta(1000, 4);
    // Two in flight and two queued leave no room for a fifth delta, so it is dropped and the
    // queues start awaiting a keyframe.
    EXPECT_TRUE(h.delta(1000, 5));  // no room
    EXPECT_TRUE(h.queues.awaitingKeyframe);

    // Even with everything written and the queues empty, deltas are refused now.
    for (int i = 0; i < 2; ++i) h.queues.frameCompleted(1000);
    h.drain();  // 3 and 4 go
    for (int i = 0; i < 2; ++i) h.queues.frameCompleted(1000);
    h.drain();
    EXPECT_TRUE(h.queues.pendingVideoQueue.empty());
    EXPECT_EQ(h.queues.inFlightFrames, 0);
    // Refused although nothing is queued or in flight: only a keyframe ends the wait.
    EXPECT_TRUE(h.delta(1000, 6));

    h.keyframe(1000, 7);
    EXPECT_FALSE(h.queues.awaitingKeyframe);
    EXPECT_FALSE(h.delta(1000, 10));
    EXPECT_EQ(h.handedTags(Kind::frame), (std::vector<std::uint8_t>{1, 2, 3, 4, 7, 10}));
}

TEST(PeerMediaQueuesTest, QueuedVideoIsLimitedInBytes) {
    Harness h;
    h.delta(200'000, 1);
    h.delta(200'000, 2);  // only one in flight: 400 000 would exceed 256 KiB
    EXPECT_EQ(h.queues.inFlightFrames, 1);
    EXPECT_FALSE(h.delta(300'000, 3));  // 500 000 queued bytes fit 512 KiB
    EXPECT_TRUE(h.delta(30'000, 4));    // 530 000 would not
    EXPECT_TRUE(h.queues.awaitingKeyframe);
}

TEST(PeerMediaQueuesTest, InFlightBudget) {
    Harness h;
    // A single message above the byte budget goes when nothing else is in flight.
    h.delta(300'000, 1);
    EXPECT_EQ(h.queues.inFlightFrames, 1);
    EXPECT_EQ(h.queues.inFlightBytes, 300'000u);
    h.delta(10, 2);  // one in flight and the bytes do not fit: waits
    EXPECT_EQ(h.queues.inFlightFrames, 1);
    h.queues.frameCompleted(300'000);
    h.drain();
    // Message 2 moved into flight once 1 completed, leaving 10 bytes in flight.
    EXPECT_EQ(h.queues.inFlightFrames, 1);
    h.delta(100'000, 3);  // 10 + 100 000 fit beside the first
    EXPECT_EQ(h.queues.inFlightFrames, 2);
    EXPECT_EQ(h.queues.inFlightBytes, 100'010u);

    // Completions never take the counters below zero.
    for (int i = 0; i < 4; ++i) h.queues.frameCompleted(200'000);
    // Four completions of 200 000 against two frames holding 100 010 bytes leave both counters at
    // zero.
    EXPECT_EQ(h.queues.inFlightFrames, 0);
    EXPECT_EQ(h.queues.inFlightBytes, 0u);
    for (int i = 0; i < 2; ++i) h.queues.audioCompleted();
    EXPECT_EQ(h.queues.audioInFlight, 0);
}

TEST(PeerMediaQueuesTest, NonH264VideoIsLimitedButNeverAwaitsAKeyframe) {
    Harness h;
    // The false last argument marks non-H264 video. Nothing is drained here, so the third frame
    // finds the two-deep queue full and is refused without starting a keyframe wait.
    EXPECT_FALSE(h.queues.queuePrepackedFrame(message(10, 1), true, false));
    EXPECT_FALSE(h.queues.queuePrepackedFrame(message(10, 2), true, false));
    EXPECT_FALSE(h.queues.queuePrepackedFrame(message(10, 3), true, false));  // dropped
    EXPECT_EQ(h.queues.pendingVideoQueue.size(), 2u);
    h.drain();
    EXPECT_FALSE(h.queues.queuePrepackedFrame(message(10, 4), false, false));  // dropped
    EXPECT_FALSE(h.queues.awaitingKeyframe);
    EXPECT_EQ(h.handedTags(Kind::frame), (std::vector<std::uint8_t>{1, 2}));
}

TEST(PeerMediaQueuesTest, MultiDisplayFramesQueueLikeDeltasWithoutRecovery) {
    Harness h;
    // Nothing is drained while queueing, so the queue takes two and the other three are refused
    // without awaiting a keyframe.
    for (std::uint8_t tag = 1; tag <= 5; ++tag) h.queues.queueMultiDisplayFrame(message(10, tag));
    EXPECT_EQ(h.queues.pendingVideoQueue.size(), 2u);
    EXPECT_FALSE(h.queues.awaitingKeyframe);
    h.drain();
    EXPECT_EQ(h.handedTags(Kind::frame), (std::vector<std::uint8_t>{1, 2}));
}

TEST(PeerMediaQueuesTest, KeyframeRequestsAtMostEveryTwoSeconds) {
    PeerMediaQueues queues;
    EXPECT_TRUE(queues.takeKeyframeRequest(0.5));  // the first request is never held back
    // A request passes only two or more seconds after the last one that passed: 1.0 and 2.49 fail
    // against 0.5, and 2.5 passes at exactly 2.0 later.
    EXPECT_FALSE(queues.takeKeyframeRequest(1.0));
    EXPECT_FALSE(queues.takeKeyframeRequest(2.49));
    EXPECT_TRUE(queues.takeKeyframeRequest(2.5));
    EXPECT_EQ(queues.lastKeyframeRequestTime, 2.5);
    queues.reset();  // the rate limit survives a reset
    // 3.0 is only 0.5 after the stored 2.5, so it fails even after the reset.
    EXPECT_FALSE(queues.takeKeyframeRequest(3.0));
}

TEST(PeerMediaQueuesTest, AudioDropsTheOldestAndDrainsBeforeVideo) {
    Harness h;
    for (int i = 0; i < 48; ++i) h.queues.queuePrepackedAudio(message(100, 0));
    h.drain();
    // 48 is the audio in-flight cap, so the 65 that follow can only queue.
    EXPECT_EQ(h.queues.audioInFlight, 48);

    for (int i = 1; i <= 65; ++i)
        h.queues.queuePrepackedAudio(message(100, static_cast<std::uint8_t>(i)));
    EXPECT_EQ(h.queues.pendingAudioQueue.size(), 64u);
    EXPECT_EQ((*h.queues.pendingAudioQueue.front())[0], 2);  // 1 was dropped
    EXPECT_EQ((*h.queues.pendingAudioQueue.back())[0], 65);

    // With 48 audio messages in flight, video waits too.
    h.queues.queuePrepackedFrame(message(1000, 99), true, true);
    h.drain();
    EXPECT_TRUE(h.handedTags(Kind::frame).empty());

    h.queues.audioCompleted();
    // One completion lets exactly one audio message go, and audio still waiting keeps the frame
    // back.
    h.drain();
    EXPECT_EQ(h.handedTags(Kind::audio).back(), 2);
    EXPECT_TRUE(h.handedTags(Kind::frame).empty());
    // Each round completes all audio in flight and drains again; the frame stays held until the
    // audio queue is empty.
    while (!h.queues.pendingAudioQueue.empty()) {
        EXPECT_TRUE(h.handedTags(Kind::frame).empty());
        while (h.queues.audioInFlight > 0) h.queues.audioCompleted();
        h.drain();
    }
    EXPECT_EQ(h.handedTags(Kind::audio).size(), 48u + 64u);
    EXPECT_EQ(h.handedTags(Kind::frame), (std::vector<std::uint8_t>{99}));
}

TEST(PeerMediaQueuesTest, ResetForgetsEverythingQueued) {
    Harness h;
    h.delta(1000, 1);
    h.delta(1000, 2);
    h.delta(1000, 3);
    // This 900 000-byte delta overflows the queued-byte cap and is dropped. Keyframe 5 then clears
    // queued delta 3 and waits as pending, so the reset starts from a pending keyframe, one queued
    // audio message and two frames in flight.
    h.delta(900'000, 4);
    h.keyframe(1000, 5);
    h.queues.queuePrepackedAudio(message(10, 6));
    h.queues.reset();
    EXPECT_EQ(h.queues.inFlightFrames, 0);
    EXPECT_EQ(h.queues.inFlightBytes, 0u);
    EXPECT_EQ(h.queues.audioInFlight, 0);
    EXPECT_TRUE(h.queues.pendingVideoQueue.empty());
    EXPECT_TRUE(h.queues.pendingAudioQueue.empty());
    EXPECT_EQ(h.queues.pendingVideoBytes, 0u);
    EXPECT_FALSE(h.queues.pendingKeyframe);
    EXPECT_FALSE(h.queues.awaitingKeyframe);
}

}  // namespace
}  // namespace velmora
