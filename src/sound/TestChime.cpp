#include "sound/TestChime.h"

#include <algorithm>
#include <cmath>

namespace velmora {
namespace {

std::vector<float> synthesize() {
    constexpr double firstOmega = 3287.6767119817187;  // 2 pi x 523.25 Hz
    constexpr double secondOmega = 4925.954448975724;  // 2 pi x 783.99 Hz
    std::vector<float> out(TestChime::frameCount, 0.0f);
    for (int n = 0; n < 2 * TestChime::toneFrames; ++n) {
        const bool first = n < TestChime::toneFrames;
        const int k = first ? n : n - TestChime::toneFrames;
        const double omega = first ? firstOmega : secondOmega;
        // The phase runs on the chime's own index n, so the second note's phase continues
        // from where the chime stands, not from zero.
        const double envelope = std::min(static_cast<double>(k) / TestChime::attackFrames, 1.0) *
                                std::exp(-3.5 * static_cast<double>(k) / TestChime::toneFrames);
        out[static_cast<std::size_t>(n)] =
            static_cast<float>(std::sin(n / 48'000.0 * omega) * envelope * 0.28);
    }
    return out;
}

}  // namespace

const std::vector<float>& TestChime::samples() {
    static const std::vector<float> chime = synthesize();
    return chime;
}

}  // namespace velmora
