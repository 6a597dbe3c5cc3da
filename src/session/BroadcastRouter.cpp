/*
 * Routes each video frame and sound packet from the broadcaster to peer links, relays or multicast
 * senders, following an immutable routing snapshot that the main loop swaps in. Each handler
 * copies the snapshot pointer and takes its sequence number under the one mutex, then wraps and
 * sends outside it, so a snapshot replaced mid-send stays alive until that send ends. Frames are
 * classified by their prefix and wrapped into relay packets stamped with tier, sequence and time.
 * While no broadcast is active, sound goes to the chime targets until the chime deadline passes.
 * Frame counts feed a batched report posted to the main loop.
 */
#include "session/BroadcastRouter.h"

#include <chrono>

#include "media/MediaMagic.h"
#include "media/RelayFramePacket.h"
#include "media/WireFrame.h"

namespace velmora {

namespace {

// Its defaults, a key frame that is not H.264, are what classify returns for any unrecognised
// frame.
struct FrameKind {
    bool isKeyframe = true;
    bool isH264 = false;
};

/// H.264 when at least 5 bytes begin with "VLHV" (key frame when byte 4 is 1); anything else
/// is passed on as a key frame that is not H.264.
FrameKind classify(const Bytes& frame) {
    // The size check comes first so that frame[4] below is in range; a four-byte frame carrying
    // the prefix still counts as unrecognised.
    if (frame.size() < 5 || !hasMagic(frame, MediaMagic::encodedVideo)) return {};
    // Byte 4 equal to 1 marks a key frame; any other value gives an H.264 frame that is not a key
    // frame.
    return {frame[4] == 1, true};
}

// Packs one relay packet per frame and holds it as shared const bytes, so the same buffer is
// handed to every link.
SharedBytes wrap(StreamTier tier, std::uint32_t seq, const Bytes& frame) {
    return std::make_shared<const Bytes>(
        RelayFramePacket::pack(tier, seq, RelayFramePacket::nowMicros(), frame));
}

void sendFrame(const BroadcastRouter::Links& links, const SharedBytes& packet, FrameKind kind) {
    for (const auto& link : links) link->sendPrepackedFrame(packet, kind.isKeyframe, kind.isH264);
}

void sendSound(const BroadcastRouter::Links& links, const SharedBytes& packet) {
    for (const auto& link : links) link->sendSoundCast(packet);
}

}  // namespace

// The snapshot starts as a default, inactive Snapshot, so it is never null and handlers can
// dereference it before the first setSnapshot.
BroadcastRouter::BroadcastRouter(EventLoop& mainLoop, std::unique_ptr<MulticastSender> video,
                                 std::unique_ptr<MulticastSender> audio, BatchReport report)
    : loop(mainLoop)
    , video(std::move(video))
    , audio(std::move(audio))
    , report(std::move(report))
    , snapshot(std::make_shared<const Snapshot>()) {}

// Seconds as a double on the main loop's clock; the chime deadline and the batch flush time are
// kept in this unit.
double BroadcastRouter::now() const {
    return std::chrono::duration<double>(loop.now().time_since_epoch()).count();
}

// The Snapshot is allocated before taking the lock, so the critical section is only a pointer
// swap; handlers that already copied the old pointer keep sending to its links.
void BroadcastRouter::setSnapshot(Snapshot next) {
    auto shared = std::make_shared<const Snapshot>(std::move(next));
    std::lock_guard guard(lock);
    snapshot = std::move(shared);
}

void BroadcastRouter::clear() {
    // The old pointers are moved out here so that any final release of the previous snapshot and
    // chime links happens after the guard is released.
    std::shared_ptr<const Snapshot> old;
    std::shared_ptr<const Links> oldChime;
    {
        std::lock_guard guard(lock);
        Snapshot cleared;
        cleared.useMulticast = snapshot->useMulticast;  // kept; it means nothing while inactive
        old = std::exchange(snapshot, std::make_shared<const Snapshot>(std::move(cleared)));
        // Sequence numbers restart, so the first packets after a clear carry 0.
        primarySeq = 0;
        secondarySeq = 0;
        oldChime = std::exchange(chimeTargets, nullptr);
        chimeWindowUntil = 0;
        batchFrames = 0;
        batchBytes = 0;
        // With lastBatchFlushTime at 0, the first sample after a clear flushes at once unless the
        // loop clock reads under 0.5 s.
        lastBatchFlushTime = 0;
    }
    // The senders are stopped after the guard's scope ends, so stop never runs with the mutex
    // held.
    if (video) video->stop();
    if (audio) audio->stop();
}

// The deadline is computed before locking: now() at 100.0 gives 101.5. A later call replaces both
// the targets and the deadline.
void BroadcastRouter::openChimeWindow(Links targets) {
    auto shared = std::make_shared<const Links>(std::move(targets));
    const double until = now() + chimeWindowSeconds;
    std::lock_guard guard(lock);
    chimeTargets = std::move(shared);
    chimeWindowUntil = until;
}

void BroadcastRouter::onFrame(const Bytes& frame) {
    std::shared_ptr<const Snapshot> routing;
    std::uint32_t seq = 0;
    {
        std::lock_guard guard(lock);
        // In relay mode onSimulcastFrame handles frames instead, so this path returns without
        // sending or counting.
        if (!snapshot->isActive || snapshot->useRelayVLT2) return;
        routing = snapshot;
        // Post-increment: the first frame after a clear gets 0, and the uint32_t counter wraps
        // back to 0 after 4294967295.
        seq = primarySeq++;
    }
    // The sample is recorded before the multicast branch, so multicast frames are counted too.
    recordStressSample(frame.size());
    const FrameKind kind = classify(frame);
    SharedBytes packet = wrap(StreamTier::primary, seq, frame);
    // In multicast mode the link lists and the frame kind are unused; with a null video sender the
    // packet is dropped.
    if (routing->useMulticast) {
        if (video) video->sendShared(std::move(packet));
        return;
    }
    sendFrame(routing->targets, packet, kind);
}

void BroadcastRouter::onSimulcastFrame(StreamTier tier, const Bytes& frame) {
    std::shared_ptr<const Snapshot> routing;
    std::uint32_t seq = 0;
    {
        std::lock_guard guard(lock);
        // Relay mode only, and never together with multicast.
        if (!snapshot->isActive || snapshot->useMulticast || !snapshot->useRelayVLT2) return;
        routing = snapshot;
        // Each tier has its own counter, so primary and secondary sequences advance independently.
        seq = tier == StreamTier::primary ? primarySeq++ : secondarySeq++;
    }
    const FrameKind kind = classify(frame);
    // Secondary frames go only to secondaryTargets and are not counted in the statistics.
    if (tier == StreamTier::secondary) {
        if (!routing->secondaryTargets.empty())
            sendFrame(routing->secondaryTargets, wrap(tier, seq, frame), kind);
        return;
    }
    recordStressSample(frame.size());
    // wrap runs only for a non-empty list, so a tier with no receivers costs no packing.
    if (!routing->primaryTargets.empty())
        sendFrame(routing->primaryTargets, wrap(tier, seq, frame), kind);
    // Direct students get the frame repacked by WireFrame instead of a relay packet, with the
    // key-frame and H.264 flags taken from that packing rather than from classify.
    if (!routing->directTargets.empty()) {
        PackedWireFrame wire = WireFrame::pack(frame);
        sendFrame(routing->directTargets, std::make_shared<const Bytes>(std::move(wire.wire)),
                  {wire.isKeyframe, wire.isH264});
    }
}

// An active broadcast takes precedence over the chime window. The deadline is inclusive: until
// 101.5 with current at 101.5 still sends.
void BroadcastRouter::onSoundCastPacket(const Bytes& packet) {
    const double current = now();
    std::shared_ptr<const Snapshot> routing;
    std::shared_ptr<const Links> chime;
    {
        std::lock_guard guard(lock);
        if (snapshot->isActive) {
            routing = snapshot;
        } else if (chimeTargets && chimeWindowUntil >= current) {
            chime = chimeTargets;
        } else {
            return;
        }
    }
    // routing is null only when the chime branch ran, so chime is non-null here.
    if (!routing) return sendSound(*chime, std::make_shared<const Bytes>(packet));
    if (routing->useMulticast) {
        if (audio) audio->send(packet);
        return;
    }
    const auto shared = std::make_shared<const Bytes>(packet);
    // Outside relay mode only targets hears the sound; in relay mode all three lists share one
    // buffer, and an empty list sends nothing.
    if (!routing->useRelayVLT2) return sendSound(routing->targets, shared);
    sendSound(routing->primaryTargets, shared);
    sendSound(routing->secondaryTargets, shared);
    sendSound(routing->directTargets, shared);
}

// Counts under the lock on every call and flushes once batchInterval has passed since the last
// flush: after a flush at 10.0, samples at 10.2 and 10.4 accumulate and the one at 10.5 reports
// all three frames.
void BroadcastRouter::recordStressSample(std::size_t bytes) {
    const double current = now();
    std::int64_t frames = 0;
    std::int64_t total = 0;
    {
        std::lock_guard guard(lock);
        batchFrames += 1;
        batchBytes += static_cast<std::int64_t>(bytes);
        if (current - lastBatchFlushTime < batchInterval) return;
        frames = std::exchange(batchFrames, 0);
        total = std::exchange(batchBytes, 0);
        lastBatchFlushTime = current;
    }
    if (frames > 0 && report) {
        // The report is copied into a task run on the main loop, so it never runs with the mutex
        // held.
        loop.post([report = report, frames, total] { report(frames, total); });
    }
}

}  // namespace velmora
