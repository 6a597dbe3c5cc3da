/*
 * Tests that StereoNormalizer turns raw sample bytes into floats in [-1, 1] and any buffer layout
 * into two equal-length channels. ConversionTable checks the per-sample rule for each bit depth,
 * byte order and integer or float format. The layout test builds a SampleBuffer with buffer(),
 * filling its planes with int16LE(), floats() or literal bytes. It then checks that
 * extractNormalizedStereo returns exactly frameCount values per side. The last test covers inputs
 * that hold no whole frame, where the result must be empty.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "sound/StereoNormalizer.h"

namespace velmora {
namespace {

// One row of the conversion table: the raw bytes of a single sample, the format flags passed to
// convertSample, and the float it must produce.
struct ConversionCase {
    const char* name;
    Bytes bytes;
    std::uint32_t bits;
    bool isFloat;
    bool bigEndian;
    float expected;
};

// Splits the float's bit pattern into bytes, lowest byte first. Byte i, taken by shifting right
// 8*i, goes to index i, or to 3 - i when bigEndian is set, so the same value can be written in
// either order.
Bytes floatBytes(float v, bool bigEndian = false) {
    auto u = std::bit_cast<std::uint32_t>(v);
    Bytes b(4);
    for (int i = 0; i < 4; ++i) b[bigEndian ? 3 - i : i] = static_cast<std::uint8_t>(u >> (8 * i));
    return b;
}

// Same as floatBytes for a double's 64-bit pattern; big-endian puts byte i at index 7 - i.
Bytes doubleBytes(double v, bool bigEndian = false) {
    auto u = std::bit_cast<std::uint64_t>(v);
    Bytes b(8);
    for (int i = 0; i < 8; ++i) b[bigEndian ? 7 - i : i] = static_cast<std::uint8_t>(u >> (8 * i));
    return b;
}

// Read together, the expected column shows the rules. Signed integers are divided by 2 to the
// power bits-1, so the minimum is exactly -1 and the maximum one step below 1. Finite floats are
// clamped to [-1, 1]. NaN and either infinity give 0. Any bits-and-format pair outside int16/24/32
// and float32/64 also gives 0.
TEST(StereoNormalizerTest, ConversionTable) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const ConversionCase cases[] = {
        {"int16 min", {0x00, 0x80}, 16, false, false, -1.0f},
        {"int16 max", {0xFF, 0x7F}, 16, false, false, 32767.0f / 32768.0f},
        {"int16 big-endian", {0x40, 0x00}, 16, false, true, 0.5f},
        {"int24 min", {0x00, 0x00, 0x80}, 24, false, false, -1.0f},
        {"int24 max", {0xFF, 0xFF, 0x7F}, 24, false, false, 8388607.0f / 8388608.0f},
        {"int24 -1 lsb", {0xFF, 0xFF, 0xFF}, 24, false, false, -1.0f / 8388608.0f},
        {"int24 big-endian", {0xC0, 0x00, 0x00}, 24, false, true, -0.5f},
        {"int32 min", {0x00, 0x00, 0x00, 0x80}, 32, false, false, -1.0f},
        {"int32 half", {0x00, 0x00, 0x00, 0x40}, 32, false, false, 0.5f},
        {"int32 big-endian", {0x40, 0x00, 0x00, 0x00}, 32, false, true, 0.5f},
        {"float32", floatBytes(0.25f), 32, true, false, 0.25f},
        {"float32 big-endian", floatBytes(-0.75f, true), 32, true, true, -0.75f},
        {"float32 clamped high", floatBytes(2.5f), 32, true, false, 1.0f},
        {"float32 clamped low", floatBytes(-3.0f), 32, true, false, -1.0f},
        {"float32 NaN", floatBytes(nan), 32, true, false, 0.0f},
        {"float32 infinity", floatBytes(-inf), 32, true, false, 0.0f},
        {"float64", doubleBytes(0.125), 64, true, false, 0.125f},
        {"float64 big-endian", doubleBytes(-0.5, true), 64, true, true, -0.5f},
        {"float64 clamped", doubleBytes(7.0), 64, true, false, 1.0f},
        {"float64 NaN", doubleBytes(std::nan("")), 64, true, false, 0.0f},
        {"float16 unsupported", {0x00, 0x3C}, 16, true, false, 0.0f},
        {"float24 unsupported", {0x00, 0x00, 0x40}, 24, true, false, 0.0f},
        {"int64 unsupported", doubleBytes(0.5), 64, false, false, 0.0f},
        {"int20 unsupported", {0xFF, 0x7F}, 20, false, false, 0.0f},
    };
    // The case name goes into the failure message, because the loop itself would not show which
    // row failed.
    for (const auto& c : cases) {
        EXPECT_FLOAT_EQ(
            StereoNormalizer::convertSample(c.bytes.data(), c.bits, c.isFloat, c.bigEndian),
            c.expected)
            << c.name;
    }
}

// Packs each value as little-endian 16-bit, low byte first. Masking with 0xFF keeps the
// two's-complement bytes, so -1 becomes 0xFF, 0xFF. Values outside the int16 range silently lose
// their high bits.
Bytes int16LE(std::initializer_list<int> values) {
    Bytes b;
    for (int v : values) {
        b.push_back(static_cast<std::uint8_t>(v & 0xFF));
        b.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
    }
    return b;
}

// Concatenates the little-endian float32 bytes of each value into one contiguous block.
Bytes floats(std::initializer_list<float> values) {
    Bytes b;
    for (float v : values) {
        Bytes one = floatBytes(v);
        b.insert(b.end(), one.begin(), one.end());
    }
    return b;
}

// Builds a SampleBuffer with a fixed 48 kHz rate, which these tests never vary. planar maps to
// isNonInterleaved, and the planes vector is moved in.
SampleBuffer buffer(std::uint32_t channels, std::uint32_t bits, bool isFloat, bool planar,
                    std::size_t frames, std::vector<Bytes> planes, bool bigEndian = false) {
    SampleBuffer b;
    b.sampleRate = 48'000;
    b.channels = channels;
    b.bitsPerChannel = bits;
    b.isFloat = isFloat;
    b.isNonInterleaved = planar;
    b.isBigEndian = bigEndian;
    b.frameCount = frames;
    b.planes = std::move(planes);
    return b;
}

// A layout scenario: the input buffer and the exact left and right sequences expected. Their
// lengths must equal the buffer's frameCount.
struct LayoutCase {
    const char* name;
    SampleBuffer input;
    std::vector<float> left;
    std::vector<float> right;
};

// q is one int16 step (1/32768), so 1 reads as q and -1 as -q. The rows show the rules. Mono is
// copied to both sides, and channels beyond two are dropped. Short data is zero-filled to
// frameCount, while a trailing half frame counts as missing. Unequal planes are cut to the shorter
// one, and an empty first plane means the data sits in the next one. Data beyond frameCount is
// ignored.
TEST(StereoNormalizerTest, EveryLayoutBecomesTwoChannelsOfTheFrameCount) {
    const float q = 1.0f / 32768.0f;
    const LayoutCase cases[] = {
        {"mono 16-bit big-endian is duplicated with bytes swapped",
         buffer(1, 16, false, false, 3, {{0x40, 0x00, 0xC0, 0x00, 0x00, 0x01}}, true),
         {0.5f, -0.5f, q},
         {0.5f, -0.5f, q}},
        {"interleaved stereo 16-bit",
         buffer(2, 16, false, false, 2, {int16LE({16384, -16384, 1, -1})}),
         {0.5f, q},
         {-0.5f, -q}},
        {"six interleaved channels keep the first two",
         buffer(6, 32, true, false, 1, {floats({0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f})}),
         {0.1f},
         {0.2f}},
        {"one plane per channel",
         buffer(2, 32, true, true, 2, {floats({0.1f, 0.2f}), floats({-0.1f, -0.2f})}),
         {0.1f, 0.2f},
         {-0.1f, -0.2f}},
        {"planes of unequal length are cut to the shorter and zero-filled",
         buffer(2, 32, true, true, 3, {floats({0.1f, 0.2f, 0.3f}), floats({-0.1f})}),
         {0.1f, 0.f, 0.f},
         {-0.1f, 0.f, 0.f}},
        {"planar in one range",
         buffer(2, 32, true, true, 2, {floats({0.1f, 0.2f, -0.1f, -0.2f})}),
         {0.1f, 0.2f},
         {-0.1f, -0.2f}},
        {"truncated interleaved data is zero-filled to the frame count",
         buffer(2, 16, false, false, 4, {int16LE({16384, -16384, 8192})}),
         {0.5f, 0.f, 0.f, 0.f},
         {-0.5f, 0.f, 0.f, 0.f}},
        {"an empty first plane falls back to the whole data block",
         buffer(2, 16, false, false, 1, {{}, int16LE({8192, -8192})}),
         {0.25f},
         {-0.25f}},
        {"more frames in the data than the count are ignored",
         buffer(1, 16, false, false, 1, {int16LE({8192, 16384})}),
         {0.25f},
         {0.25f}},
    };
    for (const auto& c : cases) {
        auto out = StereoNormalizer::extractNormalizedStereo(c.input);
        // ASSERT stops the whole test at the first case that yields nothing or the wrong length.
        // Later cases are then not run, but indexing past the end cannot happen.
        ASSERT_TRUE(out) << c.name;
        ASSERT_EQ(out->left.size(), c.left.size()) << c.name;
        ASSERT_EQ(out->right.size(), c.right.size()) << c.name;
        for (std::size_t i = 0; i < c.left.size(); ++i) {
            EXPECT_FLOAT_EQ(out->left[i], c.left[i]) << c.name << " left " << i;
            EXPECT_FLOAT_EQ(out->right[i], c.right[i]) << c.name << " right " << i;
        }
    }
}

// Any buffer that cannot fill even one frame must give an empty result rather than a zero-filled
// one. Here that means a single byte, or no planes at all.
TEST(StereoNormalizerTest, DataWithoutAWholeFrameGivesNothing) {
    EXPECT_FALSE(
        StereoNormalizer::extractNormalizedStereo(buffer(2, 16, false, false, 4, {{0x01}})));
    EXPECT_FALSE(StereoNormalizer::extractNormalizedStereo(buffer(2, 16, false, false, 4, {})));
    // Two bytes hold one sample but not a stereo frame, in one plane or across two.
    EXPECT_FALSE(
        StereoNormalizer::extractNormalizedStereo(buffer(2, 16, false, false, 4, {{1, 2}})));
    // Planar with one byte per plane: neither plane holds a full 16-bit sample.
    EXPECT_FALSE(
        StereoNormalizer::extractNormalizedStereo(buffer(2, 16, false, true, 4, {{1}, {2}})));
}

}  // namespace
}  // namespace velmora
