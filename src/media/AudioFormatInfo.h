#pragma once

#include <cstdint>

namespace velmora {

/// @brief The format of a block of raw PCM: rate, channel count, sample size and layout.
struct AudioFormatInfo {
    double sampleRate = 0;  // Hz
    std::uint32_t channels = 0;
    std::uint8_t bits = 0;
    bool isFloat = false;
    bool interleaved = false;

    bool operator==(const AudioFormatInfo&) const = default;
};

/// The sample rate as the whole hertz the wire formats carry: rounded half away from zero.
/// Rates that no unsigned 32-bit field can hold (negative, non-finite, too large) become 0
/// or the largest value, so packing never fails and such a packet never unpacks as valid audio.
std::uint32_t wireSampleRate(double sampleRate);

}  // namespace velmora
