#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "media/MediaMagic.h"
#include "platform/Bytes.h"

namespace velmora {

/// @brief The self-describing "VLS2" sound packet: one block of 48 kHz stereo audio, raw
/// 16-bit PCM or one AAC access unit, or no audio at all as a mute-flush marker.
///
/// Layout (big-endian header, little-endian PCM): magic, streamID (BE16), sequence (BE32),
/// rate code = rate ÷ 100 (BE16, always 480 as written), frameCount (BE16), channels (always 2
/// as written), flags, then captureTimestampUs (BE64) when flag 0x10 is set, then the payload.
struct SoundCastPacket {
    static constexpr std::string_view magic = MediaMagic::soundCast;
    static constexpr std::size_t headerSize = MediaMagic::soundCastHeaderSize;
    static constexpr std::size_t timestampFieldSize = 8;
    static constexpr int sampleRate = 48'000;
    static constexpr int channels = 2;
    static constexpr int chunkFrames = 360;  // 7.5 ms of raw PCM per packet
    static constexpr std::uint8_t flagPCM = 0x01;
    static constexpr std::uint8_t flagMuteFlush = 0x02;
    static constexpr std::uint8_t flagAACELD = 0x04;
    static constexpr std::uint8_t flagAACLC = 0x08;
    static constexpr std::uint8_t flagTimestamped = 0x10;
    static_assert(headerSize == 16);

    std::uint16_t streamID = 0;
    std::uint32_t sequence = 0;
    int sampleRateHz = sampleRate;
    int frameCount = 0;
    int channelCount = channels;
    std::uint8_t flags = 0;
    std::uint64_t captureTimestampUs = 0;
    Bytes pcmBytes;

    bool operator==(const SoundCastPacket&) const = default;

    bool isCompressedAAC() const { return (flags & (flagAACELD | flagAACLC)) != 0; }
    bool isAACELD() const { return (flags & flagAACELD) != 0; }

    /// A raw-PCM packet: copies frameCount × 4 bytes (two channels of 16 bits) from the start
    /// of `pcmSamplesLE`, but never more than the view holds. Flag 0x10 is added when
    /// `captureTimestampUs` is not 0; frameCount is written clamped to 0…65535.
    static Bytes pack(std::uint16_t streamID, std::uint32_t sequence, int frameCount,
                      std::uint8_t flags, std::span<const std::int16_t> pcmSamplesLE,
                      std::uint64_t captureTimestampUs = 0);
    /// A packet whose payload is an already encoded unit (AAC), appended whole.
    static Bytes packEncoded(std::uint16_t streamID, std::uint32_t sequence, int frameCount,
                             std::uint8_t flags, std::uint64_t captureTimestampUs,
                             ByteSpan payload);
    /// The validating reader; every malformed input gives nothing.
    static std::optional<SoundCastPacket> unpack(ByteSpan data);
};

}  // namespace velmora
