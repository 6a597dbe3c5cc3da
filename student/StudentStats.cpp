/*
 * Counts what a reference student receives and renders it as one JSON status. StudentStats keeps a
 * StudentStatus of counters, the recent-command ring and the last sequence numbers under a single
 * mutex; the record* methods update them from any thread. Tier packets, wire frames and sound
 * packets feed MediaCounters with arrival times, byte totals, key frames, sequence gaps and
 * one-way latency in a LatencyHistogram. fill copies the counters into a status whose identity
 * fields the caller has set, and StudentStatus::toJSON serialises it through the helpers below.
 */
#include "StudentStats.h"

#include <bit>
#include <nlohmann/json.hpp>

#include "media/MediaMagic.h"
#include "media/RelayFramePacket.h"
#include "media/WireFrame.h"
#include "platform/Clock.h"
#include "sound/SoundCastPacket.h"

namespace velmora {
namespace {

/// Stamps further apart than this come from another machine's clock, not from the network.
constexpr std::uint64_t plausibleLatencyUs = 10'000'000;

// Percentiles and max come from the latency histogram and are 0 when it holds no samples; samples
// beyond plausibleLatencyUs appear only in outOfRange.
nlohmann::json mediaJSON(const MediaCounters& counters) {
    return {
        {"count", counters.count},
        {"bytes", counters.bytes},
        {"keyframes", counters.keyframes},
        {"sequenceGaps", counters.sequenceGaps},
        {"firstAtUs", counters.firstAtUs},
        {"lastAtUs", counters.lastAtUs},
        {"latencyUs",
         {{"samples", counters.latencyUs.count()},
          {"p50", counters.latencyUs.percentile(0.50)},
          {"p95", counters.latencyUs.percentile(0.95)},
          {"p99", counters.latencyUs.percentile(0.99)},
          {"max", counters.latencyUs.max()},
          {"outOfRange", counters.latencyOutOfRange}}},
    };
}

// An empty optional becomes JSON null rather than an absent key, so every field is always present.
nlohmann::json optionalJSON(const auto& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

nlohmann::json multicastJSON(const MulticastCounters& m) {
    return {
        {"joined", m.joined},     {"joins", m.joins},         {"vlt2", m.tierPackets},
        {"vls2", m.soundPackets}, {"other", m.otherPayloads}, {"lostFrames", m.lostFrames},
    };
}

nlohmann::json probeJSON(const ProbeStatus& p) {
    return {
        {"running", p.running},
        {"runs", p.runs},
        {"rate", p.rate},
        {"maxRate", p.maxRate},
        {"step", p.step},
        {"stageSeconds", p.stageSeconds},
        {"packets", p.packets},
        {"bytes", p.bytes},
        {"gaps", p.gaps},
        {"stage", optionalJSON(p.stage)},
        {"reportsSent", p.reportsSent},
        {"lastReport", optionalJSON(p.lastReport)},
    };
}

nlohmann::json decodeJSON(const DecodeStatus& d) {
    // Starting from an empty object makes a status without roads serialise as {} rather than null.
    nlohmann::json roads = nlohmann::json::object();
    for (const auto& [road, c] : d.roads) {
        roads[road] = {{"decoded", c.decoded}, {"errors", c.errors}, {"skipped", c.skipped},
                       {"dropped", c.dropped}, {"width", c.width},   {"height", c.height}};
    }
    return {
        {"enabled", d.enabled},
        {"framesDecoded", d.framesDecoded},
        {"decodeErrors", d.decodeErrors},
        {"framesSkipped", d.framesSkipped},
        {"queueDrops", d.queueDrops},
        {"keyframeRequests", d.keyframeRequests},
        {"roads", roads},
        {"soundDecoded", d.soundDecoded},
        {"soundDecodeErrors", d.soundDecodeErrors},
        {"soundSamples", d.soundSamples},
    };
}

nlohmann::json relayJSON(const RelayStatus& r) {
    return {
        {"enabled", r.enabled},
        {"slot", optionalJSON(r.slot)},
        {"tier", r.tier},
        {"degradeReason", optionalJSON(r.degradeReason)},
        {"assignments", r.assignments},
        {"degrades", r.degrades},
        {"targets", r.targets},
        {"downstream", r.downstream},
        {"forwardedVideoFrames", r.forwardedVideoFrames},
        {"forwardedAudioPackets", r.forwardedAudioPackets},
        {"controlMessagesForwarded", r.controlMessagesForwarded},
        {"droppedVideoFrames", r.droppedVideoFrames},
        {"congestedEvents", r.congestedEvents},
        {"keyframeRequestsForwarded", r.keyframeRequestsForwarded},
        {"telemetrySent", r.telemetrySent},
    };
}

}  // namespace

// ---- LatencyHistogram ---------------------------------------------------------------------------

std::size_t LatencyHistogram::indexOf(std::uint64_t micros) {
    // Values below subBuckets get exact buckets. Above that, each power-of-two range is split into
    // subBuckets equal buckets of width 2^shift, so the relative error stays near 1/subBuckets.
    if (micros < subBuckets) return static_cast<std::size_t>(micros);
    const int msb = 63 - std::countl_zero(micros);  // at least subBucketBits
    const int shift = msb - subBucketBits;
    const auto sub = static_cast<std::size_t>((micros >> shift) & (subBuckets - 1));
    // Were subBucketBits 3 (8 sub-buckets), 100 µs has msb 6 and shift 3; 100 >> 3 is 12, masked
    // to 4, giving index 8 + 24 + 4 = 36.
    return subBuckets + static_cast<std::size_t>(shift) * subBuckets + sub;
}

std::uint64_t LatencyHistogram::middleOf(std::size_t index) {
    if (index < subBuckets) return index;
    const std::size_t shift = (index - subBuckets) / subBuckets;
    const std::uint64_t sub = (index - subBuckets) % subBuckets;
    // The inverse of indexOf: for index 36 under that same example, shift is 3 and sub is 4, so
    // the bucket starts at 12 << 3 = 96, spans 96 to 103 and reports 96 + 4 = 100; exact buckets
    // add nothing.
    const std::uint64_t lower = (subBuckets + sub) << shift;
    return lower + ((std::uint64_t{1} << shift) >> 1);
}

void LatencyHistogram::record(std::uint64_t micros) {
    ++counts[indexOf(micros)];
    ++total;
    if (micros > largest) largest = micros;
}

void LatencyHistogram::merge(const LatencyHistogram& other) {
    // Buckets are added one by one; both histograms share the same layout because they are the
    // same type.
    for (std::size_t i = 0; i < bucketCount; ++i) counts[i] += other.counts[i];
    total += other.total;
    if (other.largest > largest) largest = other.largest;
}

std::uint64_t LatencyHistogram::percentile(double fraction) const {
    if (total == 0) return 0;
    // A 1-based rank of floor(fraction × (total − 1)) + 1: with 5 samples, p50 is the 3rd smallest
    // and p99 is the 4th (0.99 × 4 = 3.96).
    const auto rank = static_cast<std::uint64_t>(fraction * static_cast<double>(total - 1)) + 1;
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < bucketCount; ++i) {
        seen += counts[i];
        // The bucket middle is capped at the largest value recorded, so a percentile never exceeds
        // the real maximum.
        if (seen >= rank) return std::min(middleOf(i), largest);
    }
    return largest;
}

// ---- StudentStatus ------------------------------------------------------------------------------

std::string StudentStatus::toJSON() const {
    nlohmann::json commands = nlohmann::json::object();
    for (const auto& [type, count] : commandsByType) commands[type] = count;
    nlohmann::json lastAt = nlohmann::json::object();
    for (const auto& [type, at] : lastCommandAt) lastAt[type] = at;
    nlohmann::json received = nlohmann::json::array();
    for (const auto& [type, payload] : this->received) {
        received.push_back(
            {{"type", type},
             {"payload", payload ? nlohmann::json(*payload) : nlohmann::json(nullptr)}});
    }
    nlohmann::json json = {
        {"port", port},
        {"role", role},
        {"id", id},
        {"name", name},
        {"tls", tls},
        {"connections",
         {{"accepted", connectionsAccepted},
          {"ready", connectionsReady},
          {"open", connectionsOpen},
          {"lost", connectionsLost},
          {"handshakeFailures", handshakeFailures}}},
        {"commands",
         {{"total", commandsTotal},
          {"byType", commands},
          {"lastAt", lastAt},
          {"received", received}}},
        {"locked", locked},
        {"streaming", streaming},
        {"streamMode", streamMode ? nlohmann::json(*streamMode) : nlohmann::json(nullptr)},
        {"vlt2", mediaJSON(tierPackets)},
        {"vlfr", mediaJSON(wireFrames)},
        {"vls2", mediaJSON(sound)},
        {"vls2MuteFlushes", soundMuteFlushes},
        {"multicast", multicastJSON(multicast)},
        {"probe", probeJSON(probe)},
        {"decode", decodeJSON(decode)},
        {"relay", relayJSON(relay)},
    };
    // Invalid UTF-8 in names or payloads is replaced rather than making dump throw.
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ---- StudentStats -------------------------------------------------------------------------------

void StudentStats::recordCommand(const CommandMessage& message) {
    // The time is read before the lock is taken, so waiting on the lock does not shift the stamp.
    const double now = Clock::referenceNow();
    const std::string type(rawValue(message.type));
    std::lock_guard lock(mutex);
    ++counters.commandsTotal;
    ++counters.commandsByType[type];
    counters.lastCommandAt[type] = now;
    // The admin password travels in this payload; it is never kept.
    std::optional<std::string> payload =
        message.type == CommandType::setAdminPassword ? std::nullopt : message.payload;
    if (message.type == CommandType::lock) counters.locked = true;
    if (message.type == CommandType::unlock) counters.locked = false;
    // Pings are counted and kept in the recent ring, but they stay out of the status list; both
    // lists drop their oldest entry once they pass their limit.
    if (message.type != CommandType::ping) {
        counters.received.emplace_back(type, payload);
        if (counters.received.size() > statusCommandLimit)
            counters.received.erase(counters.received.begin());
    }
    recent.push_back({message.type, message.senderID, message.senderName, std::move(payload), now});
    if (recent.size() > recentCommandLimit) recent.pop_front();
}

void StudentStats::recordStreaming(bool streaming, std::optional<std::string> mode) {
    std::lock_guard lock(mutex);
    counters.streaming = streaming;
    // A stop changes only the flag; the mode and sequence state stay until the next start.
    if (!streaming) return;
    counters.streamMode = std::move(mode);
    // A restarted broadcast numbers its frames from 0 again: without this the new numbers
    // would look late, and real gaps would go uncounted until they passed the old ones.
    lastTierSeq = {};
    lastSoundStream.reset();
    lastSoundSeq.reset();
}

void StudentStats::recordTierPacket(ByteSpan packet, MediaPath path) {
    const std::uint64_t now = RelayFramePacket::nowMicros();
    ByteReader reader(packet);
    reader.bytes(RelayFramePacket::magic.size());
    const auto tier = reader.u8();
    const auto seq = reader.be32();
    const auto sentUs = reader.be64();
    // A short read, a wrong magic or a tier above 1 leaves the packet uncounted.
    if (reader.failed() || !hasMagic(packet, RelayFramePacket::magic) || *tier > 1) return;
    const WireFrameKind kind = WireFrame::inspect(packet);

    std::lock_guard lock(mutex);
    MediaCounters& c = counters.tierPackets;
    recordArrival(c, packet.size(), now);
    if (kind.isH264 && kind.isKeyframe) ++c.keyframes;
    // Each tier keeps its own last sequence number, so interleaved tier 0 and tier 1 packets do
    // not count as gaps in each other.
    const std::uint64_t gap = gapBetween(lastTierSeq[*tier], *seq);
    c.sequenceGaps += gap;
    recordLatency(c, *sentUs, now);
    if (path == MediaPath::multicast) {
        ++counters.multicast.tierPackets;
        // Multicast packets are also counted in the shared tier counters, and their gaps count as
        // lost frames.
        counters.multicast.lostFrames += gap;
    }
}

void StudentStats::recordWireFrame(ByteSpan frame) {
    const std::uint64_t now = RelayFramePacket::nowMicros();
    // A key frame is one with the encoded-video magic and 1 in byte 4; wire frames get no sequence
    // or latency tracking.
    const bool keyframe =
        frame.size() > 4 && hasMagic(frame, MediaMagic::encodedVideo) && frame[4] == 1;
    std::lock_guard lock(mutex);
    recordArrival(counters.wireFrames, frame.size(), now);
    if (keyframe) ++counters.wireFrames.keyframes;
}

void StudentStats::recordSoundCast(ByteSpan bytes, MediaPath path) {
    const std::uint64_t now = RelayFramePacket::nowMicros();
    const auto packet = SoundCastPacket::unpack(bytes);
    // A packet that does not unpack is not counted at all.
    if (!packet) return;
    std::lock_guard lock(mutex);
    MediaCounters& c = counters.sound;
    recordArrival(c, bytes.size(), now);
    if (path == MediaPath::multicast) ++counters.multicast.soundPackets;
    // A packet carrying no frames with the mute-flush flag set is counted as a flush; it still
    // counts as an arrival and takes part in the sequence check.
    if (packet->frameCount == 0 && (packet->flags & SoundCastPacket::flagMuteFlush) != 0) {
        ++counters.soundMuteFlushes;
    }
    if (lastSoundStream != packet->streamID) {
        // A new capture session numbers its packets from 0 again.
        lastSoundStream = packet->streamID;
        lastSoundSeq.reset();
    }
    c.sequenceGaps += gapBetween(lastSoundSeq, packet->sequence);
    // A zero capture stamp means no latency sample and no out-of-range count either.
    if (packet->captureTimestampUs != 0) recordLatency(c, packet->captureTimestampUs, now);
}

void StudentStats::recordMulticastOther() {
    std::lock_guard lock(mutex);
    ++counters.multicast.otherPayloads;
}

void StudentStats::recordMulticastJoined(bool joined) {
    std::lock_guard lock(mutex);
    // Counts only a change from not joined to joined, so a repeated join report adds nothing.
    if (joined && !counters.multicast.joined) ++counters.multicast.joins;
    counters.multicast.joined = joined;
}

void StudentStats::connectionAccepted() {
    std::lock_guard lock(mutex);
    ++counters.connectionsAccepted;
}

void StudentStats::connectionReady() {
    std::lock_guard lock(mutex);
    ++counters.connectionsReady;
    ++counters.connectionsOpen;
}

void StudentStats::connectionEnded(bool wasReady) {
    std::lock_guard lock(mutex);
    if (wasReady) {
        ++counters.connectionsLost;
        // Open connections never go below zero; an ending that was never ready counts as a
        // handshake failure.
        if (counters.connectionsOpen > 0) --counters.connectionsOpen;
    } else {
        ++counters.handshakeFailures;
    }
}

std::uint64_t StudentStats::openConnections() const {
    std::lock_guard lock(mutex);
    return counters.connectionsOpen;
}

void StudentStats::fill(StudentStatus& status) const {
    std::lock_guard lock(mutex);
    // The counters are copied whole, but the caller's port, role, id, name and tls are kept, so
    // those must be set on `status` before calling.
    StudentStatus copy = counters;
    copy.port = status.port;
    copy.role = std::move(status.role);
    copy.id = std::move(status.id);
    copy.name = std::move(status.name);
    copy.tls = status.tls;
    status = std::move(copy);
}

std::vector<ReceivedCommand> StudentStats::recentCommands() const {
    std::lock_guard lock(mutex);
    return {recent.begin(), recent.end()};
}

void StudentStats::recordLatency(MediaCounters& counters, std::uint64_t sentUs,
                                 std::uint64_t nowUs) {
    // A stamp later than now, or older than plausibleLatencyUs, counts only as out of range.
    if (nowUs >= sentUs && nowUs - sentUs <= plausibleLatencyUs) {
        counters.latencyUs.record(nowUs - sentUs);
    } else {
        ++counters.latencyOutOfRange;
    }
}

void StudentStats::recordArrival(MediaCounters& counters, std::size_t size, std::uint64_t nowUs) {
    // The first arrival fixes firstAtUs; lastAtUs moves with every arrival.
    if (counters.count == 0) counters.firstAtUs = nowUs;
    counters.lastAtUs = nowUs;
    ++counters.count;
    counters.bytes += size;
}

std::uint64_t StudentStats::gapBetween(std::optional<std::uint32_t>& last, std::uint32_t seq) {
    // The first sequence number after a reset only sets the baseline.
    if (!last) {
        last = seq;
        return 0;
    }
    const std::uint32_t expected = *last + 1;
    // With last 5 and seq 8, expected is 6 and the gap is 2 (6 and 7 are missing); seq 0 after
    // 0xFFFFFFFF gives 0 through the wrap.
    const std::uint32_t ahead = seq - expected;  // wraps with the counter
    // A repeat or a late packet (seq 5 after last 5 wraps to 0xFFFFFFFF) adds no gap and leaves
    // `last` as it was, so a late packet does not move the baseline back.
    if (ahead >= 0x8000'0000u) return 0;         // late or repeated: not a gap
    last = seq;
    return ahead;
}

}  // namespace velmora
