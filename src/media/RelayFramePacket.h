#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "media/MediaMagic.h"
#include "platform/Bytes.h"
#include "platform/EventLoop.h"
#include "protocol/StreamTier.h"

namespace velmora {

/// @brief The "VLT2" tier packet: one encoded video frame of the primary or secondary stream
/// with the sender's per-stream counter and its monotonic packing time.
///
/// Layout: magic, tier (0 primary, 1 secondary), seq (BE32), timestampUs (BE64), inner frame.
struct RelayFramePacket {
    static constexpr std::string_view magic = MediaMagic::tierPacket;
    static constexpr std::size_t headerSize = MediaMagic::tierHeaderSize;

    StreamTier tier = StreamTier::primary;
    std::uint32_t seq = 0;
    std::uint64_t timestampUs = 0;
    Bytes innerVLHV;

    bool operator==(const RelayFramePacket&) const = default;

    Bytes pack() const { return pack(tier, seq, timestampUs, innerVLHV); }
    /// Packs without first copying the inner frame into a packet value (the router's path).
    static Bytes pack(StreamTier tier, std::uint32_t seq, std::uint64_t timestampUs,
                      ByteSpan innerVLHV);
    /// Nothing unless at least 18 bytes begin with "VLT2" and the tier byte is 0 or 1.
    static std::optional<RelayFramePacket> unpack(ByteSpan data);

    /// True only for an inner "VLHV" frame whose keyframe byte is 1.
    bool isKeyframe() const;
    /// The same frame as a "VLFR" wire frame, for students served directly.
    Bytes asVLFRWireData() const;

    /// The media clock: monotonic uptime in microseconds (stops during suspend, unrelated to
    /// the wall clock). Sound packets are stamped with the same clock.
    static std::uint64_t nowMicros();
    /// The same clock as a loop reads it (virtual time in tests).
    static std::uint64_t nowMicros(const EventLoop& loop);
};

}  // namespace velmora
