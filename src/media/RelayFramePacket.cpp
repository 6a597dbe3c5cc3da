/*
 * Wraps a VLHV frame in a 17-byte relay header of magic, tier byte, big-endian sequence and
 * microsecond timestamp, and can rewrap the inner frame as VLFR wire data.
 */
#include "media/RelayFramePacket.h"

#include "platform/Clock.h"

namespace velmora {

Bytes RelayFramePacket::pack(StreamTier tier, std::uint32_t seq, std::uint64_t timestampUs,
                             ByteSpan innerVLHV) {
    Bytes out;
    out.reserve(headerSize + innerVLHV.size());
    appendText(out, magic);
    appendU8(out, rawValue(tier));
    appendBE32(out, seq);
    appendBE64(out, timestampUs);
    appendBytes(out, innerVLHV);
    return out;
}

std::optional<RelayFramePacket> RelayFramePacket::unpack(ByteSpan data) {
    // At least one inner byte must follow the header, and an unknown tier byte rejects the packet.
    if (data.size() < headerSize + 1 || !hasMagic(data, magic)) return std::nullopt;
    auto tier = streamTierFromRawValue(data[4]);
    if (!tier) return std::nullopt;
    RelayFramePacket packet;
    packet.tier = *tier;
    packet.seq = loadBE32(data.data() + 5);
    packet.timestampUs = loadBE64(data.data() + 9);
    packet.innerVLHV.assign(data.begin() + headerSize, data.end());
    return packet;
}

bool RelayFramePacket::isKeyframe() const {
    // Reads the VLHV keyframe byte at offset 4 and treats only 1 as a keyframe, just as
    // unpackH264Frame does.
    return innerVLHV.size() >= 5 && hasMagic(innerVLHV, MediaMagic::encodedVideo) &&
           innerVLHV[4] == 1;
}

Bytes RelayFramePacket::asVLFRWireData() const {
    Bytes out;
    out.reserve(MediaMagic::wireFrame.size() + innerVLHV.size());
    // The relay header is dropped: the output is the VLFR magic followed directly by the unchanged
    // VLHV bytes.
    appendText(out, MediaMagic::wireFrame);
    appendBytes(out, innerVLHV);
    return out;
}

std::uint64_t RelayFramePacket::nowMicros() {
    return Clock::monotonicMicros();
}

std::uint64_t RelayFramePacket::nowMicros(const EventLoop& loop) {
    // Loops run on the monotonic clock (steady_clock is CLOCK_MONOTONIC), so both agree.
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(loop.now().time_since_epoch())
            .count());
}

}  // namespace velmora
