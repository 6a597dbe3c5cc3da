/*
 * Checks SoundCastPacket's writers against exact bytes and its reader against hand-built packets.
 * The layout these tests pin down starts with a four-byte magic and then a 16-bit and a 32-bit
 * field. Next come the big-endian rate code at offset 10, the frame count at 12, a channel byte at
 * 14 and flags at 15. An eight-byte big-endian time stamp follows when flag 0x10 is set, then the
 * payload. unpack rebuilds the struct that the round-trip tests compare.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "sound/SoundCastPacket.h"

namespace velmora {
namespace {

using P = SoundCastPacket;

// Builds interleaved left/right samples. The arithmetic wraps in size_t and the cast keeps the low
// 16 bits, so sample 0 is -5000 and each next one is 37 higher, covering both signs and distinct
// high and low bytes.
std::vector<std::int16_t> stereoRamp(int frames) {
    std::vector<std::int16_t> samples(static_cast<std::size_t>(frames) * 2);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(i * 37 - 5000);
    return samples;
}

// Builds a 16-byte header by hand, with fixed values in the two fields after the magic, so the
// reader tests do not rely on the writer.
Bytes header(std::uint16_t rateCode, std::uint16_t frames, std::uint8_t channels,
             std::uint8_t flags) {
    Bytes out{'V', 'L', 'S', '2', 0, 1, 0, 0, 0, 2};
    appendBE16(out, rateCode);
    appendBE16(out, frames);
    appendU8(out, channels);
    appendU8(out, flags);
    return out;
}

TEST(SoundCastPacketTest, MuteFlushIsByteExact) {
    // Rate code 0x01E0 is 480, which reads back as 48 000 Hz. The channel byte is written as 2
    // although the frame count is 0, and flags 0x12 are the mute flag plus 0x10 for the non-zero
    // time stamp.
    Bytes flush = P::pack(0xBEEF, 7, 0, P::flagMuteFlush, {}, 0x0102030405060708ull);
    EXPECT_EQ(flush, (Bytes{'V',  'L',  'S',  '2',  0xBE, 0xEF, 0, 0, 0, 7, 0x01, 0xE0,
                            0x00, 0x00, 0x02, 0x12, 1,    2,    3, 4, 5, 6, 7,    8}));
    auto parsed = P::unpack(flush);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, (P{0xBEEF, 7, 48'000, 0, 2, 0x12, 0x0102030405060708ull, {}}));
}

TEST(SoundCastPacketTest, RawPcmBlockRoundTrips) {
    auto samples = stereoRamp(P::chunkFrames);
    Bytes packet = P::pack(3, 0xFFFFFFFF, P::chunkFrames, P::flagPCM, samples, 123'456);
    // The size is a 16-byte header, an 8-byte time stamp and 360 frames times 2 channels times 2
    // bytes, giving 1440 bytes of payload.
    ASSERT_EQ(packet.size(), 1464u);
    EXPECT_EQ(packet[15], 0x11);
    auto parsed = P::unpack(packet);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->frameCount, 360);
    EXPECT_EQ(parsed->channelCount, 2);
    EXPECT_EQ(parsed->captureTimestampUs, 123'456u);
    ASSERT_EQ(parsed->pcmBytes.size(), 1440u);
    EXPECT_EQ(std::memcmp(parsed->pcmBytes.data(), samples.data(), 1440), 0);
    EXPECT_FALSE(parsed->isCompressedAAC());
}

TEST(SoundCastPacketTest, EncodedUnits) {
    Bytes unit{0x21, 0x10, 0x05};
    struct Case {
        std::uint8_t flags;
        int frames;
        std::uint8_t wireFlags;
        bool eld;
    } cases[] = {{P::flagAACELD, 480, 0x14, true}, {P::flagAACLC, 1024, 0x18, false}};
    for (const Case& c : cases) {
        Bytes packet = P::packEncoded(9, 1, c.frames, c.flags, 55, unit);
        ASSERT_EQ(packet.size(), 24u + unit.size());
        EXPECT_EQ(packet[15], c.wireFlags);
        auto parsed = P::unpack(packet);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->pcmBytes, unit);
        EXPECT_EQ(parsed->frameCount, c.frames);
        EXPECT_TRUE(parsed->isCompressedAAC());
        EXPECT_EQ(parsed->isAACELD(), c.eld);
    }
}

TEST(SoundCastPacketTest, WriterDetails) {
    // Without a time stamp the header is 16 bytes and flag 0x10 stays clear.
    Bytes plain = P::packEncoded(1, 2, 1024, P::flagAACLC, 0, Bytes{7});
    EXPECT_EQ(plain.size(), 17u);
    EXPECT_EQ(plain[15], P::flagAACLC);
    // A caller that sets 0x10 itself with a zero time stamp gets a zero field.
    Bytes stamped = P::packEncoded(1, 2, 1024, P::flagAACLC | P::flagTimestamped, 0, Bytes{7});
    EXPECT_EQ(stamped.size(), 25u);
    // frameCount is clamped to 16 bits in the header.
    Bytes big = P::packEncoded(1, 2, 70'000, P::flagAACLC, 0, Bytes{7});
    EXPECT_EQ(loadBE16(big.data() + 12), 65'535);
    Bytes negative = P::packEncoded(1, 2, -5, P::flagMuteFlush, 0, {});
    EXPECT_EQ(loadBE16(negative.data() + 12), 0);
}

TEST(SoundCastPacketTest, PcmWriterNeverReadsPastTheSamples) {
    // 10 frames asked for, 4 present: only the 4 are copied.
    std::unique_ptr<std::int16_t[]> exact(new std::int16_t[8]{1, 2, 3, 4, 5, 6, 7, 8});
    Bytes packet = P::pack(1, 1, 10, P::flagPCM, std::span(exact.get(), 8), 0);
    // The payload is 8 samples of 2 bytes, with no time stamp field because the stamp is zero.
    EXPECT_EQ(packet.size(), 16u + 16);
    EXPECT_EQ(P::pack(1, 1, 10, P::flagPCM, {}, 0).size(), 16u);
}

TEST(SoundCastPacketTest, Reading) {
    auto with = [](Bytes head, std::size_t payload) {
        head.resize(head.size() + payload, 0xAB);
        return head;
    };
    // Flags 0x11 mean PCM with a time stamp, so the 8-byte value 99 sits between the header and
    // the payload.
    Bytes stampedHead = header(480, 2, 2, 0x11);
    appendBE64(stampedHead, 99);
    struct Case {
        const char* name;
        Bytes data;
        bool parses;
        int rate = 0;
        std::size_t payload = 0;
        int channels = 0;
    } cases[] = {
        {"rate code 441", with(header(441, 1, 2, 0x01), 4), true, 48'000, 4, 2},
        {"rate code 0", with(header(0, 1, 2, 0x01), 4), true, 48'000, 4, 2},
        {"rate code 960", with(header(960, 1, 2, 0x01), 4), true, 96'000, 4, 2},
        {"10 trailing bytes ignored", with(header(480, 2, 2, 0x01), 8 + 10), true, 48'000, 8, 2},
        {"one byte short", with(header(480, 2, 2, 0x01), 7), false},
        {"six channels", with(header(480, 1, 6, 0x01), 12), true, 48'000, 12, 6},
        {"stamped pcm", with(stampedHead, 8), true, 48'000, 8, 2},
        {"stamped, 20 bytes", with(header(480, 0, 2, 0x12), 4), false},
        {"AAC, no payload", with(header(480, 1024, 2, 0x18), 8), false},
        {"AAC, one byte", with(header(480, 1024, 2, 0x18), 9), true, 48'000, 1, 2},
        {"AAC without time stamp", with(header(480, 480, 2, 0x04), 3), true, 48'000, 3, 2},
        {"mute flush, channel byte 0", with(header(480, 0, 0, 0x02), 0), true, 48'000, 0, 2},
        {"mute flush, channel byte 6", with(header(480, 0, 6, 0x02), 5), true, 48'000, 0, 6},
        {"mute flush with other flags", with(header(480, 0, 2, 0x0F), 0), true, 48'000, 0, 2},
        {"zero frames without mute flag", with(header(480, 0, 2, 0x01), 4), false},
        {"zero channels", with(header(480, 1, 0, 0x01), 4), false},
        {"15 bytes",
         [] {
             Bytes b = header(480, 0, 2, 0x02);
             b.pop_back();
             return b;
         }(),
         false},
        {"other magic",
         [&] {
             Bytes b = with(header(480, 1, 2, 1), 4);
             b[3] = '1';
             return b;
         }(),
         false},
    };
    // In these cases rate codes 480 and 960 give 48 000 and 96 000 Hz, while 441 and 0 fall back
    // to 48 000. PCM needs frames times channels times 2 bytes, so two stereo frames need 8 and 7
    // fails. AAC needs at least one byte after the time stamp. A mute flush needs no payload,
    // makes zero frames valid, reports channel byte 0 as 2 and drops trailing bytes.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Exactly sized, so the sanitizer build catches a read past the end.
        std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[c.data.size()]);
        std::copy(c.data.begin(), c.data.end(), exact.get());
        auto parsed = P::unpack(ByteSpan(exact.get(), c.data.size()));
        ASSERT_EQ(parsed.has_value(), c.parses);
        if (!parsed) continue;
        EXPECT_EQ(parsed->sampleRateHz, c.rate);
        EXPECT_EQ(parsed->pcmBytes.size(), c.payload);
        EXPECT_EQ(parsed->channelCount, c.channels);
        // Flags come back exactly as on the wire, even a combination such as 0x0F.
        EXPECT_EQ(parsed->flags, c.data[15]);
    }
}

}  // namespace
}  // namespace velmora
