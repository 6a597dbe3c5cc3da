#pragma once

// Helpers shared by the sound capture tests and benchmarks: synthetic sample buffers and tone
// analysis.

#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>
#include <vector>

#include "sound/SampleBuffer.h"

namespace velmora::test {

/// Power of `frequency` in `signal` (Goertzel), normalised by the length.
inline double tonePower(std::span<const float> signal, double sampleRate, double frequency) {
    const double w = 2 * std::numbers::pi * frequency / sampleRate;
    const double coeff = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (float x : signal) {
        const double s0 = x + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    const auto n = static_cast<double>(signal.size());
    return n > 0 ? power / (n * n) : 0;
}

/// The frequency between lo and hi with the most power, to about 1 Hz.
inline double dominantFrequency(std::span<const float> signal, double sampleRate, double lo,
                                double hi) {
    double best = lo, bestPower = -1;
    for (double f = lo; f <= hi; f += 10) {
        const double p = tonePower(signal, sampleRate, f);
        if (p > bestPower) bestPower = p, best = f;
    }
    const double centre = best;
    for (double f = centre - 10; f <= centre + 10; f += 1) {
        const double p = tonePower(signal, sampleRate, f);
        if (p > bestPower) bestPower = p, best = f;
    }
    return best;
}

/// A 48 kHz (or `rate`) stereo float buffer, one plane per channel.
inline SampleBuffer planarFloatBuffer(const std::vector<float>& left,
                                      const std::vector<float>& right, double rate = 48'000) {
    SampleBuffer b;
    b.sampleRate = rate;
    b.channels = 2;
    b.bitsPerChannel = 32;
    b.isFloat = true;
    b.isNonInterleaved = true;
    b.frameCount = left.size();
    for (const auto* channel : {&left, &right}) {
        Bytes plane(channel->size() * 4);
        for (std::size_t i = 0; i < channel->size(); ++i) {
            const auto u = std::bit_cast<std::uint32_t>((*channel)[i]);
            for (int k = 0; k < 4; ++k) plane[i * 4 + k] = static_cast<std::uint8_t>(u >> (8 * k));
        }
        b.planes.push_back(std::move(plane));
    }
    return b;
}

/// `frames` frames of a sine of `frequency` and `amplitude` starting at frame `start`.
inline std::vector<float> sine(std::size_t frames, double frequency, double amplitude,
                               double rate = 48'000, std::size_t start = 0) {
    std::vector<float> v(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        v[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * frequency *
                                                       static_cast<double>(start + i) / rate));
    }
    return v;
}

/// A stereo float buffer at `rate` holding the same samples in both channels.
inline SampleBuffer monoSignalBuffer(const std::vector<float>& samples, double rate = 48'000) {
    return planarFloatBuffer(samples, samples, rate);
}

}  // namespace velmora::test
