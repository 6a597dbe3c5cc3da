#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "sound/SampleBuffer.h"

namespace velmora {

/// @brief Two channels of 32-bit floats in -1...1, the capturer's working form.
struct StereoBlock {
    std::vector<float> left;
    std::vector<float> right;
};

/// @brief Turns any common PCM layout into two float channels.
///
/// Integer samples are scaled by their full range (16, 24 and 32 bits), floats (32 and 64 bits)
/// have non-finite values zeroed and are clamped to -1...1, and every other combination reads
/// as silence, so an odd format costs the students sound, never a crash. Mono is duplicated
/// into both channels; beyond two channels only the first two are kept.
class StereoNormalizer {
  public:
    /// The buffer's frames as two channels of exactly `frameCount` floats, zero-filled where
    /// the data does not reach; nothing when no plane holds a single whole frame. The
    /// capturer has already checked the format (16 bits or more, at least one channel).
    static std::optional<StereoBlock> extractNormalizedStereo(const SampleBuffer& buffer);
    /// The same into `out`, whose storage is reused (the capturer's per-block path); false
    /// where the other yields nothing, `out` then holding no meaningful frames.
    static bool extractNormalizedStereo(const SampleBuffer& buffer, StereoBlock& out);

    /// One sample of the given width, kind and byte order, as a float in -1...1.
    static float convertSample(const std::uint8_t* bytes, std::uint32_t bitsPerChannel,
                               bool isFloat, bool isBigEndian);
};

}  // namespace velmora
