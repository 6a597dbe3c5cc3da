#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/Bytes.h"

namespace velmora {

/// @brief One block of audio as a source hands it to SoundCastCapturer: the format facts the
/// capturer reads and the sample bytes. Any layout may arrive, and the capturer normalises it:
/// - one plane holding interleaved frames (or a single channel);
/// - one plane per channel (non-interleaved);
/// - one plane holding every channel's plane back to back (non-interleaved in one range).
/// Nothing here is trusted: the capturer checks every fact against the bytes it reads.
struct SampleBuffer {
    double sampleRate = 0;
    std::uint32_t channels = 0;
    std::uint32_t bitsPerChannel = 0;
    bool isFloat = false;
    bool isBigEndian = false;
    bool isNonInterleaved = false;
    std::size_t frameCount = 0;
    std::vector<Bytes> planes;

    /// The planes back to back: the buffer's whole data block in one range.
    Bytes contiguousData() const {
        Bytes all;
        std::size_t total = 0;
        for (const Bytes& plane : planes) total += plane.size();
        all.reserve(total);
        for (const Bytes& plane : planes) all.insert(all.end(), plane.begin(), plane.end());
        return all;
    }
};

}  // namespace velmora
