/*
 * Tests the two converters that bring captured audio to 48 kHz. LinearResampler interpolates
 * linearly and carries its fractional position and the last frame of each block into the next
 * call. The soxr-backed converter from makeSoxrRateConverter takes interleaved stereo and holds
 * signal inside its filter. The linear tests check exact interpolated values across a block
 * boundary, that any cut into blocks matches a one-piece conversion, and that a change of source
 * rate drops the carried state. The soxr tests check the pitch and length of a tone fed in blocks,
 * that reset clears held signal, and that impossible rates give no converter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "sound/LinearResampler.h"
#include "sound/RateConverter.h"
#include "unit/sound/SoundTestSupport.h"

namespace velmora {
namespace {

// Sample i holds the value i, so every interpolated output equals the input position it was read
// at, and positions can be checked directly.
std::vector<float> ramp(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i);
    return v;
}

TEST(LinearResamplerTest, DoublingInterpolatesAcrossTheBlockBoundary) {
    LinearResampler r;
    std::vector<float> left, right;
    const std::vector<float> a{0, 1, 2, 3}, b{4, 5};
    // From 24 kHz to 48 kHz the step is 0.5 input frames per output; the outputs stop at 2.5
    // because an output at 3 or later would need the frame after 3.
    r.resample(a.data(), a.data(), a.size(), 24'000, left, right);
    EXPECT_EQ(left, (std::vector<float>{0, 0.5f, 1, 1.5f, 2, 2.5f}));
    // A phase of -1 puts the next output on the carried last frame (3), one frame before the next
    // block's first frame (4).
    EXPECT_DOUBLE_EQ(r.resamplePhase, -1.0);
    left.clear();
    right.clear();
    // The next block starts between the previous block's last frame (3) and its own first.
    r.resample(b.data(), b.data(), b.size(), 24'000, left, right);
    // The first two outputs interpolate between the carried 3 and the new 4; 5 is held back again
    // for the next block.
    EXPECT_EQ(left, (std::vector<float>{3, 3.5f, 4, 4.5f}));
    EXPECT_EQ(right, left);
}

TEST(LinearResamplerTest, BlocksOfAnySizeMatchOnePieceConversion) {
    // The rates cover both directions: 8 kHz is six-fold upsampling, 96 kHz is halving.
    for (double rate : {44'100.0, 32'000.0, 96'000.0, 8'000.0}) {
        const std::vector<float> input = ramp(5000);
        LinearResampler whole;
        std::vector<float> wholeLeft, wholeRight;
        whole.resample(input.data(), input.data(), input.size(), rate, wholeLeft, wholeRight);

        LinearResampler pieces;
        std::vector<float> left, right;
        std::size_t at = 0;
        // These sizes include 1- and 2-frame blocks, which may give no output at all, so the
        // position must carry across several calls in a row.
        const std::size_t sizes[] = {1, 7, 441, 2, 1024, 13};
        for (std::size_t i = 0; at < input.size(); ++i) {
            // The last piece is clamped to what is left of the 5000 frames.
            const std::size_t n = std::min(sizes[i % 6], input.size() - at);
            pieces.resample(input.data() + at, input.data() + at, n, rate, left, right);
            at += n;
        }
        // Rounding of the carried position may move the very last output across the end.
        ASSERT_NEAR(static_cast<double>(left.size()), static_cast<double>(wholeLeft.size()), 1)
            << rate;
        for (std::size_t i = 0; i < std::min(left.size(), wholeLeft.size()); ++i) {
            ASSERT_NEAR(left[i], wholeLeft[i], 1e-3) << rate << " at " << i;
        }
        // 48 kHz output of a ramp rises by rate / 48000 per frame.
        EXPECT_NEAR(left[100] - left[99], rate / 48'000.0, 1e-3);
    }
}

TEST(LinearResamplerTest, ANewSourceRateStartsAfresh) {
    LinearResampler r;
    std::vector<float> left, right;
    const std::vector<float> a{0, 1, 2, 3, 4};
    r.resample(a.data(), a.data(), a.size(), 44'100, left, right);
    // The first block leaves its last frame (4) carried for interpolation.
    EXPECT_TRUE(r.hasPrevSample);
    left.clear();
    const std::vector<float> b{10, 11};
    r.resample(b.data(), b.data(), b.size(), 24'000, left, right);
    EXPECT_EQ(r.resampleSourceRate, 24'000);
    // The change to 24 kHz drops that carried frame, so output starts on the new block's own first
    // frame and again stops before 11.
    EXPECT_EQ(left, (std::vector<float>{10, 10.5f}));  // not from the 44.1 kHz block's last frame
}

TEST(SoxrRateConverterTest, KeepsPitchAndLengthOfAStreamCutIntoBlocks) {
    for (double rate : {44'100.0, 32'000.0, 96'000.0}) {
        auto converter = makeSoxrRateConverter(rate);
        ASSERT_TRUE(converter);
        // 441, 320 and 960 frames for the three rates; 100 blocks make one second.
        const auto block = static_cast<std::size_t>(rate / 100);  // 10 ms
        std::vector<float> interleaved(block * 2), out, all;
        std::size_t n = 0;
        for (int b = 0; b < 100; ++b) {
            for (std::size_t i = 0; i < block; ++i, ++n) {
                const auto s = static_cast<float>(
                    0.5 * std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(n) / rate));
                // Both channels get the same sample, so only the left one is analysed later.
                interleaved[2 * i] = interleaved[2 * i + 1] = s;
            }
            // The test appends out after each call, so it treats out as holding only that call's
            // output.
            ASSERT_TRUE(converter->convert(interleaved, out));
            all.insert(all.end(), out.begin(), out.end());
        }
        // One second in: about one second out, less what the filter still holds.
        const std::size_t frames = all.size() / 2;
        // Between 46,000 and 48,000 frames: at most one second out, with the filter holding back
        // fewer than 2,000 frames (about 42 ms).
        EXPECT_GT(frames, 48'000u - 2'000u) << rate;
        EXPECT_LE(frames, 48'000u) << rate;
        std::vector<float> left(frames);
        for (std::size_t i = 0; i < frames; ++i) left[i] = all[2 * i];
        // The strongest frequency between 200 and 4000 Hz must be within 10 Hz of the 1 kHz input,
        // so the rate was converted without a pitch shift.
        EXPECT_NEAR(test::dominantFrequency(left, 48'000, 200, 4000), 1000.0, 10.0) << rate;
    }
}

TEST(SoxrRateConverterTest, ResetForgetsTheHeldSignal) {
    auto converter = makeSoxrRateConverter(44'100);
    ASSERT_TRUE(converter);
    // Each block is 441 stereo frames (10 ms at 44.1 kHz); loud is a constant 0.9 on both
    // channels.
    std::vector<float> loud(441 * 2, 0.9f), quiet(441 * 2, 0.0f), out;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(converter->convert(loud, out));
    converter->reset();
    float peak = 0;
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(converter->convert(quiet, out));
        for (float s : out) peak = std::max(peak, std::fabs(s));
    }
    // Any loud signal still in the filter after the reset would show up in the quiet output far
    // above this bound.
    EXPECT_LT(peak, 1e-4f);
}

TEST(SoxrRateConverterTest, RefusesImpossibleRates) {
    // Zero and NaN rates must give an empty pointer.
    EXPECT_FALSE(makeSoxrRateConverter(0));
    EXPECT_FALSE(makeSoxrRateConverter(std::nan("")));
}

}  // namespace
}  // namespace velmora
