/*
 * Checks MediaPayload in four areas. The first is the VLHV video frame: magic, a key flag,
 * big-endian 16-bit SPS and PPS lengths, the parameter sets, then the access unit. The tests cover
 * its exact bytes, round trips with either parameter set absent, lenient reading of lengths that
 * run past the data, and leaving out parameter sets too long for a 16-bit length. The second is
 * the VLAU audio packet: its layout, its clamped fields and what it rejects, plus wireSampleRate
 * rounding. The third is taking the first SPS and PPS from Annex B and from length-prefixed
 * streams, and the last is NAL type checks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "media/MediaPayload.h"

namespace velmora {
namespace {

// Consecutive byte values starting at first, wrapping modulo 256.
Bytes filled(std::size_t size, std::uint8_t first) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(first + i);
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

TEST(MediaPayloadTest, VideoFrameIsByteExact) {
    Bytes sps = filled(12, 0x67);
    Bytes pps = filled(4, 0x68);
    Bytes au = filled(100, 0x00);
    Bytes frame = MediaPayload::packH264Frame(au, true, ByteSpan(sps), ByteSpan(pps));
    // 9 header bytes + 12 SPS + 4 PPS + 100 AU = 125. The lengths appear as 00 0C and 00 04 after
    // flag 1.
    ASSERT_EQ(frame.size(), 125u);
    EXPECT_EQ(frame, concat({{'V', 'L', 'H', 'V', 0x01, 0x00, 0x0C, 0x00, 0x04}, sps, pps, au}));

    auto unpacked = MediaPayload::unpackH264Frame(frame);
    ASSERT_TRUE(unpacked);
    EXPECT_EQ(*unpacked, (UnpackedH264Frame{au, true, sps, pps}));
}

TEST(MediaPayloadTest, VideoFrameRoundTrips) {
    Bytes sps{0x67, 0x42};
    Bytes pps{0x68, 0xCE, 0x3C};
    struct Case {
        const char* name;
        bool key;
        // An absent parameter set is packed as length 0 and must come back as nullopt, not as an
        // empty buffer.
        std::optional<Bytes> sps;
        std::optional<Bytes> pps;
    } cases[] = {
        {"delta without parameter sets", false, std::nullopt, std::nullopt},
        {"keyframe with both", true, sps, pps},
        {"only sps", true, sps, std::nullopt},
        {"only pps", false, std::nullopt, pps},
    };
    Bytes au = filled(33, 7);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<ByteSpan> spsView, ppsView;
        if (c.sps) spsView = ByteSpan(*c.sps);
        if (c.pps) ppsView = ByteSpan(*c.pps);
        auto back =
            MediaPayload::unpackH264Frame(MediaPayload::packH264Frame(au, c.key, spsView, ppsView));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, (UnpackedH264Frame{au, c.key, c.sps, c.pps}));
    }
}

TEST(MediaPayloadTest, VideoFrameReading) {
    // Both lengths are read from the header; a set that would run past the data is treated as
    // absent and its bytes stay in place. The frame is rejected only if no access-unit byte
    // remains. For example, SPS length 1 and PPS length 1 over two bytes leave nothing, while a
    // PPS length of 7 with two bytes left makes 0x01 0x02 the AU.
    struct Case {
        const char* name;
        Bytes data;
        std::optional<UnpackedH264Frame> expected;
    } cases[] = {
        {"nine bytes", {'V', 'L', 'H', 'V', 1, 0, 0, 0, 0}, std::nullopt},
        {"ten bytes, no parameter sets",
         {'V', 'L', 'H', 'V', 1, 0, 0, 0, 0, 0xAA},
         UnpackedH264Frame{{0xAA}, true, std::nullopt, std::nullopt}},
        {"other magic", {'V', 'L', 'H', 'X', 1, 0, 0, 0, 0, 0xAA}, std::nullopt},
        {"flag other than 1 is a delta",
         {'V', 'L', 'H', 'V', 2, 0, 0, 0, 0, 0xAA},
         UnpackedH264Frame{{0xAA}, false, std::nullopt, std::nullopt}},
        {"nothing left after the parameter sets",
         {'V', 'L', 'H', 'V', 1, 0, 1, 0, 1, 0x67, 0x68},
         std::nullopt},
        // A declared SPS longer than the data is absent; its bytes stay in the access unit
        // and the PPS is then read from the same place.
        {"truncated sps",
         {'V', 'L', 'H', 'V', 1, 0, 9, 0, 1, 0x68, 0x01, 0x02},
         UnpackedH264Frame{{0x01, 0x02}, true, std::nullopt, Bytes{0x68}}},
        {"truncated pps",
         {'V', 'L', 'H', 'V', 0, 0, 1, 0, 7, 0x67, 0x01, 0x02},
         UnpackedH264Frame{{0x01, 0x02}, false, Bytes{0x67}, std::nullopt}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MediaPayload::unpackH264Frame(c.data), c.expected);
    }
}

TEST(MediaPayloadTest, OversizeParameterSetIsLeftOut) {
    // 65536 does not fit a 16-bit length, so the SPS is dropped: 9 header bytes + 1 PPS byte + 2
    // AU bytes = 12.
    Bytes huge(65'536, 0x67);
    Bytes pps{0x68};
    Bytes frame = MediaPayload::packH264Frame(Bytes{1, 2}, true, ByteSpan(huge), ByteSpan(pps));
    EXPECT_EQ(frame.size(), 9u + 1 + 2);
    auto back = MediaPayload::unpackH264Frame(frame);
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->sps);
    EXPECT_EQ(back->pps, pps);
}

TEST(MediaPayloadTest, AudioPacketLayout) {
    Bytes pcm{1, 2, 3, 4};
    Bytes packet = MediaPayload::packAudio(pcm, {48'000, 2, 16, false, true});
    // Rate 48000 in little-endian is 80 BB 00 00, then channels 2, bits 16, float 0, interleaved 1
    // and two zero bytes: 14 header bytes before the PCM.
    EXPECT_EQ(packet, (Bytes{'V', 'L', 'A', 'U', 0x80, 0xBB, 0, 0, 2, 16, 0, 1, 0, 0, 1, 2, 3, 4}));
    auto back = MediaPayload::unpackAudio(packet);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, (UnpackedAudio{pcm, {48'000, 2, 16, false, true}}));

    auto wide =
        MediaPayload::unpackAudio(MediaPayload::packAudio(pcm, {44'100.5, 300, 32, true, false}));
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->format, (AudioFormatInfo{44'101, 255, 32, true, false}));
}

TEST(MediaPayloadTest, AudioPacketRejections) {
    Bytes good = MediaPayload::packAudio(Bytes{9}, {48'000, 2, 16, false, true});
    // Copies the good packet and overwrites one byte at the given offset.
    auto with = [&](std::size_t offset, std::uint8_t value) {
        Bytes out = good;
        out[offset] = value;
        return out;
    };
    struct Case {
        const char* name;
        Bytes data;
    } cases[] = {
        {"no samples", Bytes(good.begin(), good.begin() + 14)},
        {"rate 0",
         [&] {
             // The top two rate bytes are already zero, so clearing bytes 4 and 5 makes the rate
             // 0.
             Bytes b = with(4, 0);
             b[5] = 0;
             return b;
         }()},
        {"no channels", with(8, 0)},
        {"no bits", with(9, 0)},
        {"other magic", with(3, 'X')},
    };
    // Covers 14 bytes with no samples, rate 0, channels (byte 8) 0, bits (byte 9) 0, and the wrong
    // last magic character.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(MediaPayload::unpackAudio(c.data));
    }
}

TEST(MediaPayloadTest, WireSampleRate) {
    // Rounds to nearest with halves going up. Anything that rounds below 1, negatives, NaN and
    // infinity give 0; finite values above the 32-bit range clamp to 4294967295.
    EXPECT_EQ(wireSampleRate(44'100), 44'100u);
    EXPECT_EQ(wireSampleRate(44'099.5), 44'100u);
    EXPECT_EQ(wireSampleRate(0.4), 0u);
    EXPECT_EQ(wireSampleRate(-48'000), 0u);
    EXPECT_EQ(wireSampleRate(std::nan("")), 0u);
    EXPECT_EQ(wireSampleRate(std::numeric_limits<double>::infinity()), 0u);
    EXPECT_EQ(wireSampleRate(1e12), 4'294'967'295u);
}

TEST(MediaPayloadTest, ParameterSetsFromAnnexB) {
    // 4-byte start code, an AUD, a second SPS that must not win, 3-byte start codes.
    Bytes stream{0, 0, 0,    1,    0x09, 0xF0, 0, 0,    0,    1, 0x67, 0x42, 0x00, 0,
                 0, 1, 0x68, 0xCE, 0,    0,    1, 0x67, 0x99, 0, 0,    1,    0x65, 0x88};
    // The type comes from the low five bits of the NAL header byte (0x67 is type 7, SPS; 0x68 is
    // type 8, PPS). The first SPS is kept, so the later 0x67 0x99 is ignored.
    auto sets = MediaPayload::extractParameterSets(stream);
    EXPECT_EQ(sets.sps, (Bytes{0x67, 0x42}));  // the zero before the next start code is not its own
    EXPECT_EQ(sets.pps, (Bytes{0x68, 0xCE}));

    // A stream with no SPS or PPS, a bare start code, and empty input all give empty sets.
    EXPECT_EQ(MediaPayload::extractParameterSets(Bytes{0, 0, 1, 0x65, 1}), ParameterSets{});
    EXPECT_EQ(MediaPayload::extractParameterSets(Bytes{0, 0, 1}), ParameterSets{});
    EXPECT_EQ(MediaPayload::extractParameterSets(Bytes{}), ParameterSets{});
}

TEST(MediaPayloadTest, ParameterSetsFromLengthPrefixedUnits) {
    // Four-byte big-endian lengths 2 (AUD), 3 (SPS), 0 and 2 (PPS). The zero-length unit is passed
    // over without ending the scan.
    Bytes stream{0, 0, 0, 2, 0x09, 0xF0, 0, 0, 0, 3, 0x67, 1, 2, 0, 0, 0, 0, 0, 0, 0, 2, 0x68, 3};
    auto sets = MediaPayload::extractParameterSetsFromAVCC(stream);
    EXPECT_EQ(sets.sps, (Bytes{0x67, 1, 2}));
    EXPECT_EQ(sets.pps, (Bytes{0x68, 3}));

    // A length running past the end stops the scan; what came before still counts.
    Bytes truncated{0, 0, 0, 2, 0x67, 1, 0, 0, 0, 9, 0x68};
    // The second length of 9 runs past the one remaining byte, so the PPS is never read.
    auto partial = MediaPayload::extractParameterSetsFromAVCC(truncated);
    EXPECT_EQ(partial.sps, (Bytes{0x67, 1}));
    EXPECT_FALSE(partial.pps);
}

TEST(MediaPayloadTest, ParameterSetNALTypes) {
    struct Case {
        Bytes nal;
        bool expected;
    } cases[] = {{{0x67}, true},  {{0x68}, true},  {{0x27}, true}, {{0x65}, false},
                 {{0x06}, false}, {{0x09}, false}, {{}, false}};
    // Only the type bits count, so 0x27 (type 7 with different upper bits) is a parameter set.
    // 0x65, 0x06 and 0x09 are not, and an empty NAL is not either.
    for (const Case& c : cases) EXPECT_EQ(MediaPayload::isParameterSetNAL(c.nal), c.expected);
}

}  // namespace
}  // namespace velmora
