/*
 * Checks how media messages are framed. WireFrame::pack puts "VLFR" in front of a frame and sorts
 * it as keyframe and/or H.264, and WireFrame::inspect sorts finished VLT2 and VLFR messages the
 * same way. RelayFramePacket, MultiDisplayStreamPacket and AirPlayAudioPacket are checked for
 * byte-exact layouts, round trips and the inputs they turn down. The tests also tie the media and
 * AirPlay clocks to Clock::monotonicMicros. A final sweep feeds every decoder each prefix of a
 * valid packet in an exactly sized buffer, so a sanitizer build can catch any read past the input.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "media/AirPlayAudioPacket.h"
#include "media/MediaPayload.h"
#include "media/MultiDisplayStreamPacket.h"
#include "media/RelayFramePacket.h"
#include "media/WireFrame.h"
#include "platform/Clock.h"

namespace velmora {
namespace {

// Copies the characters' bytes, with no terminator.
Bytes text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// Joins the parts in the given order into one buffer.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// "VLHV", key flag 1, two zero 16-bit parameter-set lengths (the layout MediaPayloadTest checks),
// then a one-byte access unit.
const Bytes keyVLHV = concat({text("VLHV"), {1, 0, 0, 0, 0, 0xAB}});
// The same frame with flag 0, so it is a delta frame.
const Bytes deltaVLHV = concat({text("VLHV"), {0, 0, 0, 0, 0, 0xCD}});
// Starts with the JPEG start-of-image marker: a payload that is not H.264.
const Bytes jpeg{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10};

TEST(WireFrameTest, PackClassifiesTheFrame) {
    struct Case {
        const char* name;
        Bytes frame;
        bool isKeyframe;
        bool isH264;
    } cases[] = {
        {"keyframe", keyVLHV, true, true},
        {"delta", deltaVLHV, false, true},
        {"four-byte VLHV is not H.264", text("VLHV"), true, false},
        {"five-byte VLHV with flag 1", concat({text("VLHV"), {1}}), true, true},
        {"jpeg counts as keyframe", jpeg, true, false},
        {"empty", {}, true, false},
    };
    // A frame counts as H.264 only if it has "VLHV" plus the flag byte (five bytes or more). Its
    // keyframe state then follows the flag; anything else, including empty input, is reported as a
    // keyframe. The wire form is always "VLFR" followed by the unchanged frame.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PackedWireFrame packed = WireFrame::pack(c.frame);
        EXPECT_EQ(packed.wire, concat({text("VLFR"), c.frame}));
        EXPECT_EQ(packed.isKeyframe, c.isKeyframe);
        EXPECT_EQ(packed.isH264, c.isH264);
    }
}

TEST(WireFrameTest, InspectClassifiesFinishedMessages) {
    // A tier packet is "VLT2", a tier byte, a 32-bit sequence number and a 64-bit timestamp (17
    // bytes), then the inner frame. So byte 21 is the inner flag, and a cut at 21 leaves "VLHV"
    // without a flag.
    Bytes tierKey = RelayFramePacket{StreamTier::primary, 1, 2, keyVLHV}.pack();
    Bytes tierDelta = RelayFramePacket{StreamTier::secondary, 1, 2, deltaVLHV}.pack();
    struct Case {
        const char* name;
        Bytes wire;
        WireFrameKind expected;
    } cases[] = {
        {"tier keyframe", tierKey, {true, true}},
        {"tier delta", tierDelta, {false, true}},
        {"tier packet cut before the flag",
         Bytes(tierKey.begin(), tierKey.begin() + 21),
         {true, false}},
        {"tier packet around jpeg",
         RelayFramePacket{StreamTier::primary, 1, 2, jpeg}.pack(),
         {true, false}},
        {"VLFR keyframe", WireFrame::pack(keyVLHV).wire, {true, true}},
        {"VLFR delta", WireFrame::pack(deltaVLHV).wire, {false, true}},
        {"VLFR cut before the flag", concat({text("VLFR"), text("VLHV")}), {true, false}},
        {"VLFR around jpeg", WireFrame::pack(jpeg).wire, {true, false}},
        {"bare VLHV", keyVLHV, {true, false}},
        {"empty", {}, {true, false}},
    };
    // inspect looks inside VLT2 and VLFR messages only, so a bare VLHV frame is not recognised as
    // H.264.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(WireFrame::inspect(c.wire), c.expected);
    }
}

TEST(RelayFramePacketTest, LayoutAndRoundTrip) {
    // Distinct byte values show the big-endian order: tier secondary is written as 1, seq as
    // 01..04 and timestamp as 05..0C.
    RelayFramePacket packet{StreamTier::secondary, 0x01020304, 0x05060708090A0B0Cull, keyVLHV};
    Bytes wire = packet.pack();
    EXPECT_EQ(wire, concat({text("VLT2"), {1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, keyVLHV}));
    EXPECT_EQ(RelayFramePacket::unpack(wire), packet);
    // The static pack gives the same bytes as the member pack. asVLFRWireData drops tier, seq and
    // timestamp and rewraps only the inner frame.
    EXPECT_EQ(RelayFramePacket::pack(packet.tier, packet.seq, packet.timestampUs, keyVLHV), wire);
    EXPECT_EQ(packet.asVLFRWireData(), concat({text("VLFR"), keyVLHV}));
}

TEST(RelayFramePacketTest, Rejections) {
    Bytes good = RelayFramePacket{StreamTier::primary, 7, 9, {0x42}}.pack();
    // 17 header bytes plus one inner byte; the 17-byte cut below is rejected, so the inner frame
    // may not be empty.
    ASSERT_EQ(good.size(), 18u);
    ASSERT_TRUE(RelayFramePacket::unpack(good));
    Bytes tier2 = good;
    // Byte 4 is the tier; 2 is not accepted as one.
    tier2[4] = 2;
    Bytes otherMagic = good;
    // Only the last magic character differs, and that alone must cause rejection.
    otherMagic[3] = '3';
    EXPECT_FALSE(RelayFramePacket::unpack(Bytes(good.begin(), good.begin() + 17)));
    EXPECT_FALSE(RelayFramePacket::unpack(tier2));
    EXPECT_FALSE(RelayFramePacket::unpack(otherMagic));
}

TEST(RelayFramePacketTest, KeyframeNeedsAnInnerH264Keyframe) {
    struct Case {
        Bytes inner;
        bool expected;
    } cases[] = {{keyVLHV, true},
                 {deltaVLHV, false},
                 {jpeg, false},  // unlike the wire frame, a non-H.264 payload is not a keyframe
                 {concat({text("VLHV"), {1}}), true},
                 {text("VLHV"), false}};
    for (const Case& c : cases) {
        // Keyframe requires an inner VLHV with flag 1; a missing flag byte or a non-H.264 payload
        // gives false.
        EXPECT_EQ((RelayFramePacket{StreamTier::primary, 0, 0, c.inner}.isKeyframe()), c.expected);
    }
}

TEST(RelayFramePacketTest, MediaClockIsTheMonotonicClock) {
    // Placing nowMicros between two Clock reads shows it reads the same monotonic clock, in the
    // same units.
    std::uint64_t before = Clock::monotonicMicros();
    std::uint64_t now = RelayFramePacket::nowMicros();
    std::uint64_t after = Clock::monotonicMicros();
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}

TEST(MultiDisplayStreamPacketTest, LayoutAndRoundTrip) {
    // Layout: "APVD", a big-endian 32-bit value, one byte (3), the keyframe byte, a 64-bit
    // timestamp, width 0x0780 = 1920, height 0x0438 = 1080, two reserved zero bytes, then the
    // video. That is 24 header bytes.
    MultiDisplayStreamPacket packet{0x0A0B0C0D, 3, true, 0x0102030405060708ull, 1920, 1080, {9, 8}};
    Bytes wire = packet.pack();
    EXPECT_EQ(wire, concat({text("APVD"), {0x0A, 0x0B, 0x0C, 0x0D, 3,    1,    1,    2, 3, 4, 5,
                                           6,    7,    8,    0x07, 0x80, 0x04, 0x38, 0, 0, 9, 8}}));
    EXPECT_EQ(MultiDisplayStreamPacket::unpack(wire), packet);
}

TEST(MultiDisplayStreamPacketTest, HeaderOnlyAndOddValues) {
    Bytes header = MultiDisplayStreamPacket{1, 0, false, 0, 0, 0, {}}.pack();
    ASSERT_EQ(header.size(), 24u);
    auto empty = MultiDisplayStreamPacket::unpack(header);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->videoData.empty());

    Bytes odd = header;
    // Byte 9 is the keyframe byte and byte 22 is reserved.
    odd[9] = 2;      // only 1 means keyframe
    odd[22] = 0xFF;  // reserved bytes are ignored
    auto parsed = MultiDisplayStreamPacket::unpack(odd);
    ASSERT_TRUE(parsed);
    EXPECT_FALSE(parsed->isKeyframe);

    // 23 bytes is one short of the header and is rejected; 24 bytes with no video parse, as shown
    // above.
    EXPECT_FALSE(MultiDisplayStreamPacket::unpack(Bytes(header.begin(), header.begin() + 23)));
    header[0] = 'X';
    EXPECT_FALSE(MultiDisplayStreamPacket::unpack(header));
}

TEST(AirPlayAudioPacketTest, LayoutAndRoundTrip) {
    // Header: "APAU", two bytes, a BE16 0x1234, a BE64 timestamp, a BE32 0xAABBCCDD, then sample
    // rate 44100 in little-endian (44 AC 00 00). Channels and bits follow, then a flags byte where
    // interleaved sets 0x02, then a reserved byte. That is 28 bytes before the data.
    AirPlayAudioPacket packet{1,  0x80,  0x1234, 0x0102030405060708ull, 0xAABBCCDD, 44'100, 2,
                              16, false, true,   {1, 2, 3, 4}};
    Bytes wire = packet.pack();
    EXPECT_EQ(wire, concat({text("APAU"),
                            {1,    0x80, 0x12, 0x34, 1,    2,    3, 4,  5,    6, 7, 8, 0xAA, 0xBB,
                             0xCC, 0xDD, 0x44, 0xAC, 0x00, 0x00, 2, 16, 0x02, 0, 1, 2, 3,    4}}));
    EXPECT_EQ(AirPlayAudioPacket::unpack(wire), packet);
    // legacyFormatInfo gathers the five format fields from the packet.
    EXPECT_EQ(packet.legacyFormatInfo(), (AudioFormatInfo{44'100, 2, 16, false, true}));
}

TEST(AirPlayAudioPacketTest, PackingNormalisesTheFormat) {
    AirPlayAudioPacket packet{};
    // On the wire 47999.5 rounds to 48000 and 1000 channels clamp to 255. isInterleaved stays
    // false from value-initialisation.
    packet.sampleRate = 47'999.5;
    packet.channels = 1000;
    packet.bits = 32;
    packet.isFloat = true;
    auto back = AirPlayAudioPacket::unpack(packet.pack());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->sampleRate, 48'000);
    EXPECT_EQ(back->channels, 255u);
    EXPECT_TRUE(back->isFloat);
    EXPECT_FALSE(back->isInterleaved);
}

TEST(AirPlayAudioPacketTest, Rejections) {
    AirPlayAudioPacket good{0, 0, 0, 0, 0, 48'000, 2, 16, false, true, {}};
    // Copies the good packet, applies one change, and packs it.
    auto variant = [&](auto change) {
        AirPlayAudioPacket p = good;
        change(p);
        return p.pack();
    };
    Bytes wire = good.pack();
    // 28 bytes, the header with no samples, is the smallest packet accepted.
    ASSERT_TRUE(AirPlayAudioPacket::unpack(wire));  // exactly 28 bytes
    EXPECT_FALSE(AirPlayAudioPacket::unpack(Bytes(wire.begin(), wire.begin() + 27)));
    EXPECT_FALSE(AirPlayAudioPacket::unpack(variant([](auto& p) { p.channels = 0; })));
    EXPECT_FALSE(AirPlayAudioPacket::unpack(variant([](auto& p) { p.bits = 0; })));
    // Both 0 and -1 pack as a wire rate of 0, because wireSampleRate maps negatives to 0, and
    // unpack rejects a zero rate.
    EXPECT_FALSE(AirPlayAudioPacket::unpack(variant([](auto& p) { p.sampleRate = 0; })));
    EXPECT_FALSE(AirPlayAudioPacket::unpack(variant([](auto& p) { p.sampleRate = -1; })));
    wire[0] = 'B';
    EXPECT_FALSE(AirPlayAudioPacket::unpack(wire));
}

TEST(AirPlayClockTest, ScalesTheMonotonicCounter) {
    // The counter passes through unchanged, so the counter is already in nanoseconds here.
    EXPECT_EQ(AirPlayClock::toNanoseconds(123'456'789), 123'456'789u);
    std::uint64_t a = AirPlayClock::nowNanoseconds();
    std::uint64_t b = AirPlayClock::nowNanoseconds();
    EXPECT_LE(a, b);
    // Same clock as the media clock, in finer units.
    EXPECT_NEAR(static_cast<double>(b / 1000), static_cast<double>(Clock::monotonicMicros()), 1e6);
}

// Every unpack is fed every prefix of a valid packet, each in a buffer of exactly that size, so
// the sanitizer build catches any read past the input; only prefixes at or above the minimum
// length may parse.
TEST(MediaUnpackTest, NoUnpackReadsPastItsInput) {
    // Each entry has a valid packet, the length below which parsing must fail, and a wrapper that
    // reports whether unpack succeeded.
    struct Decoder {
        const char* name;
        Bytes valid;
        std::size_t minimum;
        std::function<bool(ByteSpan)> parses;
    } decoders[] = {
        {"VLHV",
         MediaPayload::packH264Frame(Bytes{1, 2, 3}, true, ByteSpan(Bytes{0x67, 1}),
                                     ByteSpan(Bytes{0x68})),
         10, [](ByteSpan d) { return MediaPayload::unpackH264Frame(d).has_value(); }},
        {"VLAU", MediaPayload::packAudio(Bytes{1, 2}, {48'000, 2, 16, false, true}), 15,
         [](ByteSpan d) { return MediaPayload::unpackAudio(d).has_value(); }},
        {"VLT2", RelayFramePacket{StreamTier::primary, 1, 2, keyVLHV}.pack(), 18,
         [](ByteSpan d) { return RelayFramePacket::unpack(d).has_value(); }},
        {"APVD", MultiDisplayStreamPacket{1, 2, true, 3, 4, 5, {6, 7}}.pack(), 24,
         [](ByteSpan d) { return MultiDisplayStreamPacket::unpack(d).has_value(); }},
        {"APAU", AirPlayAudioPacket{1, 2, 3, 4, 5, 48'000, 2, 16, true, true, {1}}.pack(), 28,
         [](ByteSpan d) { return AirPlayAudioPacket::unpack(d).has_value(); }},
    };
    for (const Decoder& decoder : decoders) {
        SCOPED_TRACE(decoder.name);
        for (std::size_t size = 0; size <= decoder.valid.size(); ++size) {
            // Exactly `size` bytes on the heap (new[0] is a valid, unreadable block).
            std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[size]);
            std::copy_n(decoder.valid.begin(), size, exact.get());
            ByteSpan input(exact.get(), size);
            bool parsed = decoder.parses(input);
            // Short prefixes must fail and the full packet must parse; sizes in between may go
            // either way.
            if (size < decoder.minimum) {
                EXPECT_FALSE(parsed) << size;
            }
            if (size == decoder.valid.size()) {
                EXPECT_TRUE(parsed);
            }
            // inspect is also run on every prefix. Its result is ignored, since only its memory
            // accesses are being checked.
            WireFrame::inspect(input);
        }
    }
}

}  // namespace
}  // namespace velmora
