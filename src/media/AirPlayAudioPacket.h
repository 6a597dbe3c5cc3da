#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "media/AudioFormatInfo.h"
#include "media/MediaMagic.h"
#include "platform/Bytes.h"

namespace velmora {

/// @brief The "APAU" timed PCM packet: a block of samples with its format and the host-clock
/// time of its first sample.
///
/// Layout: magic, version, flags, sequenceNumber (BE16), ptsNanoseconds (BE64), clockID (BE32),
/// sample rate (LE32, whole Hz; the only little-endian field), channels (clamped to 255), bits,
/// format bits (bit 0 float, bit 1 interleaved), one reserved zero byte, PCM.
struct AirPlayAudioPacket {
    static constexpr std::string_view magic = MediaMagic::airPlayAudio;
    static constexpr std::size_t headerSize = 28;

    std::uint8_t version = 0;
    std::uint8_t flags = 0;
    std::uint16_t sequenceNumber = 0;
    std::uint64_t ptsNanoseconds = 0;
    std::uint32_t clockID = 0;
    double sampleRate = 0;
    std::uint32_t channels = 0;
    std::uint8_t bits = 0;
    bool isFloat = false;
    bool isInterleaved = false;
    Bytes pcm;

    bool operator==(const AirPlayAudioPacket&) const = default;

    /// The rate is written rounded half away from zero; a rate no unsigned 32-bit field can
    /// hold is written as 0 (non-finite or not positive) or the largest value.
    Bytes pack() const;
    /// Nothing unless at least 28 bytes begin with "APAU" and rate, channels and bits are
    /// non-zero.
    static std::optional<AirPlayAudioPacket> unpack(ByteSpan data);

    AudioFormatInfo legacyFormatInfo() const {
        return {sampleRate, channels, bits, isFloat, isInterleaved};
    }
};

/// @brief The host clock of "APAU" packets: the monotonic counter scaled to nanoseconds with
/// the system time-base ratio, read once. On Linux the counter (CLOCK_MONOTONIC) already
/// counts nanoseconds, so the ratio is 1/1.
struct AirPlayClock {
    struct TimeBase {
        std::uint32_t numerator = 1;
        std::uint32_t denominator = 1;
    };

    static const TimeBase& timeBase();
    /// The raw counter value.
    static std::uint64_t rawNow();
    static std::uint64_t nowNanoseconds() { return toNanoseconds(rawNow()); }
    /// Scales a raw counter value (saturating at the largest value).
    static std::uint64_t toNanoseconds(std::uint64_t raw);
};

}  // namespace velmora
