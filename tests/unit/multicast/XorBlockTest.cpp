/*
 * Checks xorSources against a byte-by-byte XOR over random sources and lengths. Also checks that
 * xorInto, applied to all-0xFF bytes, gives the complement of the source.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "multicast/XorBlock.h"
#include "platform/Bytes.h"

namespace velmora {
namespace {

// Against the byte-at-a-time definition: every source zero-padded or cut to the length.
TEST(XorBlockTest, MatchesTheDefinitionForAnyMixOfSources) {
    // A fixed seed makes every run replay the same 500 trials, so a failing count and length can
    // be reproduced.
    std::mt19937 rng(7);
    for (int trial = 0; trial < 500; ++trial) {
        const std::size_t count = rng() % 20;  // beyond the eight gathered at once
        const std::size_t length = rng() % 1500;
        std::vector<Bytes> inputs;
        std::vector<XorSource> sources;
        for (std::size_t s = 0; s < count; ++s) {
            Bytes input(rng() % 1500);
            for (auto& b : input) b = static_cast<std::uint8_t>(rng());
            inputs.push_back(std::move(input));
        }
        // Views are taken only once inputs has stopped growing, so no push_back can move the
        // buffers they point at.
        for (const Bytes& input : inputs) sources.push_back({input.data(), input.size()});
        Bytes expected(length, 0);
        for (const Bytes& input : inputs) {
            for (std::size_t i = 0; i < std::min(length, input.size()); ++i)
                expected[i] ^= input[i];
        }
        // Filled with 0xEE rather than zero, so the test fails unless xorSources writes every
        // output byte, including when there are no sources at all.
        Bytes out(length, 0xEE);
        xorSources(out.data(), length, sources);
        ASSERT_EQ(out, expected) << count << " sources, length " << length;
    }
}

TEST(XorBlockTest, XorInto) {
    Bytes a{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
    Bytes b(a.size(), 0xFF);
    xorInto(b.data(), a.data(), a.size());
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(b[i], static_cast<std::uint8_t>(~a[i]));
}

}  // namespace
}  // namespace velmora
