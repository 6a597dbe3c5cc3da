/*
 * Converts stereo float blocks to 48 kHz by linear interpolation between neighbouring frames. The
 * fractional read position and the previous block's last frame carry across calls, so positions
 * between blocks are interpolated too.
 */
#include "sound/LinearResampler.h"

#include <algorithm>
#include <cmath>

namespace velmora {

void LinearResampler::reset() {
    resamplePhase = 0;
    hasPrevSample = false;
    prevLeft = 0;
    prevRight = 0;
}

void LinearResampler::resample(const float* left, const float* right, std::size_t n,
                               double sourceRate, std::vector<float>& outLeft,
                               std::vector<float>& outRight) {
    if (n == 0) return;
    // Positions are counted in the old rate's frames, so a different rate starts afresh.
    if (std::fabs(resampleSourceRate - sourceRate) > 1) {
        resampleSourceRate = sourceRate;
        resamplePhase = 0;
        hasPrevSample = false;
    }
    // Source frames per output frame: 44,100 Hz gives 0.91875, about 1.09 outputs per input frame.
    const double step = sourceRate / targetRate;
    if (!hasPrevSample) {
        prevLeft = left[0];
        prevRight = right[0];
        hasPrevSample = true;
    }
    const double last = static_cast<double>(n - 1);
    outLeft.reserve(outLeft.size() + static_cast<std::size_t>((last + 2) / step) + 2);
    outRight.reserve(outLeft.capacity());
    // Positions below 0 lie between the previous block's last frame and this block's first.
    double p = resamplePhase;
    // Positions from last up to n are left for the next block, where they fall between its first
    // frame and this block's last.
    while (p < last) {
        const double i0 = std::floor(p);
        const double t = p - i0;
        float l0, r0;
        std::size_t i1;
        if (i0 < 0) {
            l0 = prevLeft;
            r0 = prevRight;
            i1 = 0;
        } else {
            const auto i = static_cast<std::size_t>(i0);
            l0 = left[i];
            r0 = right[i];
            i1 = std::min(i + 1, n - 1);
        }
        outLeft.push_back(static_cast<float>(l0 + (left[i1] - l0) * t));
        outRight.push_back(static_cast<float>(r0 + (right[i1] - r0) * t));
        p += step;
    }
    // Rebases to the next block: p = 9.3 with n = 10 becomes -0.7.
    resamplePhase = p - static_cast<double>(n);
    prevLeft = left[n - 1];
    prevRight = right[n - 1];
}

}  // namespace velmora
