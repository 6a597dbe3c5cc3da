#pragma once

// A stereo chord with vibrato and a little hiss, interleaved 16-bit: something an AAC encoder
// has to work on, unlike a pure tone. Shared by the sound benchmarks.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

namespace velmora::bench {

inline std::vector<std::int16_t> musicLikeStereo(int frames, int sampleRate) {
    std::mt19937 random(7);
    std::normal_distribution<double> hiss(0, 0.01);
    std::vector<std::int16_t> samples(static_cast<std::size_t>(frames) * 2);
    for (int i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / sampleRate;
        const double vibrato = 1 + 0.003 * std::sin(2 * std::numbers::pi * 5 * t);
        double left = 0, right = 0;
        for (double hz : {220.0, 277.2, 329.6, 440.0, 1318.5}) {
            left += 0.12 * std::sin(2 * std::numbers::pi * hz * vibrato * t);
            right += 0.12 * std::sin(2 * std::numbers::pi * hz * 1.002 * t + 0.3);
        }
        samples[2 * static_cast<std::size_t>(i)] =
            static_cast<std::int16_t>(32767 * std::clamp(left + hiss(random), -1.0, 1.0));
        samples[2 * static_cast<std::size_t>(i) + 1] =
            static_cast<std::int16_t>(32767 * std::clamp(right + hiss(random), -1.0, 1.0));
    }
    return samples;
}

}  // namespace velmora::bench
