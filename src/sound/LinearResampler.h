#pragma once

#include <cstddef>
#include <vector>

namespace velmora {

/// @brief The fallback sample-rate conversion to 48 kHz by linear interpolation. It carries
/// its read position and the previous block's last frame from block to block, so a stream
/// cut into blocks of any size comes out as if it had been converted in one piece.
/// Owned by the capturer; touched only on its capture queue.
class LinearResampler {
  public:
    static constexpr double targetRate = 48'000.0;

    /// Converts n = min(left, right) frames at `sourceRate`, appending to `outLeft` and
    /// `outRight`. A change of source rate by more than 1 Hz starts afresh.
    void resample(const float* left, const float* right, std::size_t n, double sourceRate,
                  std::vector<float>& outLeft, std::vector<float>& outRight);
    /// Drops the carried position and frame: the next block starts a new stream.
    void reset();

    double resampleSourceRate = 0;  // source rate the carried state belongs to
    double resamplePhase = 0;       // read position relative to the next block's first frame
    bool hasPrevSample = false;
    float prevLeft = 0;  // last frame of the previous block
    float prevRight = 0;
};

}  // namespace velmora
