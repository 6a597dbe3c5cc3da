#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace velmora {

/// @brief A high-quality sample-rate converter from one source rate to 48 kHz, interleaved
/// stereo floats in and out. It keeps its filter state between blocks; a block may come out
/// later, in one piece with the next (libsoxr works in large internal blocks), so an empty
/// result after a successful call is normal and not a failure.
class RateConverter {
  public:
    virtual ~RateConverter() = default;

    /// Feeds `interleaved` (left, right, ...) and replaces `out` with every frame the
    /// converter has ready. False when the conversion failed; `out` is then unspecified.
    virtual bool convert(std::span<const float> interleaved, std::vector<float>& out) = 0;
    /// Forgets the filter state so a new stream starts clean.
    virtual void reset() = 0;
};

/// libsoxr at high quality (20-bit, minimum phase for low delay, one thread); null when the
/// converter cannot be made for that rate.
std::unique_ptr<RateConverter> makeSoxrRateConverter(double sourceRate);

}  // namespace velmora
