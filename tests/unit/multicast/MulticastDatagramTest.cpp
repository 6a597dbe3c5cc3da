/*
 * Checks how MulticastDatagram classifies a payload for sending and how MulticastDatagramBuilder
 * splits large payloads into chunks with XOR parity and pacing marks. plan() picks direct, chunked
 * or drop from the size and leading magic bytes, and isUrgent() is false only for video frames
 * that are not keyframes. build() returns datagrams of a header plus a payload view; the tests
 * read headers by offset: a 4-byte magic, a 32-bit message ID, then big-endian 16-bit fields.
 * Payloads come from patterned bytes so a misplaced chunk shows.
 */
#include <gtest/gtest.h>

#include <memory>

#include "MulticastTestSupport.h"
#include "media/RelayFramePacket.h"
#include "multicast/MulticastDatagram.h"

namespace velmora {
namespace {

using namespace velmora::mctest;
using D = MulticastDatagram;

// Byte 4, right after the VLHV magic, carries the keyframe flag; a frame of four bytes or fewer is
// left as bare magic with no flag.
Bytes videoFrame(std::size_t size, bool key) {
    Bytes frame = withMagic("VLHV", size);
    if (size > 4) frame[4] = key ? 1 : 0;
    return frame;
}

// Wraps a video frame in a primary-tier relay packet; plan and urgency are expected to look
// through it at the inner frame's flag.
Bytes tierPacket(std::size_t innerSize, bool key) {
    return RelayFramePacket{StreamTier::primary, 1, 2, videoFrame(innerSize, key)}.pack();
}

// From the rows: 1472 bytes is the largest payload sent directly, any video frame is chunked
// whatever its size, chunk and parity datagrams pass as they are even when oversize, and a VLT2
// payload too short to be a tier packet counts as other data.
TEST(MulticastDatagramTest, SendPlanAndUrgency) {
    struct Case {
        const char* name;
        Bytes payload;
        D::Plan plan;
        bool urgent;
    } cases[] = {
        {"1000-byte sound packet", withMagic("VLS2", 1000), D::Plan::direct, true},
        {"1472-byte other payload", patterned(1472), D::Plan::direct, true},
        {"2000-byte other payload", patterned(2000), D::Plan::chunked, true},
        {"50-byte video keyframe", videoFrame(50, true), D::Plan::chunked, true},
        {"video delta", videoFrame(5000, false), D::Plan::chunked, false},
        {"bare video magic", Bytes{'V', 'L', 'H', 'V'}, D::Plan::chunked, false},
        {"tier keyframe", tierPacket(10, true), D::Plan::chunked, true},
        {"tier delta", tierPacket(10, false), D::Plan::chunked, false},
        {"21-byte VLT2 is not a tier packet", withMagic("VLT2", 21), D::Plan::direct, true},
        {"chunk datagram", withMagic("VLMC", 1372), D::Plan::direct, true},
        {"parity datagram, even oversize", withMagic("VLFE", 3000), D::Plan::direct, true},
        {"empty", Bytes{}, D::Plan::direct, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(D::plan(c.payload), c.plan);
        EXPECT_EQ(D::isUrgent(c.payload), c.urgent);
    }
}

TEST(MulticastDatagramTest, OversizePayloadIsDropped) {
    // Only the size and the leading bytes are read, so the block need not be filled.
    auto storage = std::make_unique_for_overwrite<std::uint8_t[]>(D::maxChunkedPayload + 1);
    // Zeroing eight bytes gives a defined prefix that matches no magic, so only the size decides.
    std::fill_n(storage.get(), 8, 0);
    ByteSpan huge(storage.get(), D::maxChunkedPayload + 1);
    EXPECT_EQ(D::plan(huge), D::Plan::drop);
    // Exactly maxChunkedPayload is still chunked; one byte more is dropped.
    EXPECT_EQ(D::plan(ByteSpan(huge).first(D::maxChunkedPayload)), D::Plan::chunked);
    MulticastDatagramBuilder builder;
    // The builder agrees with plan(): an oversize payload yields no datagrams.
    EXPECT_TRUE(builder.build(huge, 1).empty());
}

// 2000 bytes split into a full 1360-byte chunk and a 640-byte remainder; two chunks form one group
// with one parity datagram.
TEST(MulticastDatagramTest, TwoThousandBytesBecomeTwoChunksAndOneParity) {
    Bytes payload = patterned(2000);
    auto datagrams = datagramsOf(payload, 0xA1B2C3D4);
    ASSERT_EQ(datagrams.size(), 3u);

    Bytes chunk0 = datagrams[0];
    ASSERT_EQ(chunk0.size(), 12u + 1360);
    // Chunk header: magic, message ID big-endian, chunk index 0, chunk count 2, 12 bytes in all.
    EXPECT_EQ(Bytes(chunk0.begin(), chunk0.begin() + 12),
              (Bytes{'V', 'L', 'M', 'C', 0xA1, 0xB2, 0xC3, 0xD4, 0, 0, 0, 2}));
    EXPECT_TRUE(std::equal(chunk0.begin() + 12, chunk0.end(), payload.begin()));
    ASSERT_EQ(datagrams[1].size(), 12u + 640);
    EXPECT_EQ(chunkIndex(datagrams[1]), 1);
    EXPECT_TRUE(std::equal(datagrams[1].begin() + 12, datagrams[1].end(), payload.begin() + 1360));

    const Bytes& parity = datagrams[2];
    // Parity is as long as the longest chunk, 1360 bytes, behind a 16-byte header.
    ASSERT_EQ(parity.size(), 16u + 1360);
    // group start 0, group length 2, chunk count 2, length XOR 1360 ^ 640 = 2000
    EXPECT_EQ(Bytes(parity.begin(), parity.begin() + 16),
              (Bytes{'V', 'L', 'F', 'E', 0xA1, 0xB2, 0xC3, 0xD4, 0, 0, 0, 2, 0, 2, 0x07, 0xD0}));
    for (std::size_t i = 0; i < 1360; ++i) {
        // Parity byte i XORs byte i of each chunk, the shorter chunk counting as zero past its 640
        // bytes.
        std::uint8_t expected = payload[i] ^ (i < 640 ? payload[1360 + i] : 0);
        ASSERT_EQ(parity[16 + i], expected) << i;
    }
}

TEST(MulticastDatagramTest, SmallVideoFrameIsOneChunkWithoutParity) {
    auto datagrams = datagramsOf(videoFrame(50, true), 5);
    ASSERT_EQ(datagrams.size(), 1u);
    // A single chunk gets no parity, so the datagram is 12 + 50 = 62 bytes.
    EXPECT_EQ(datagrams[0].size(), 62u);
    // Offset 10 holds the chunk count.
    EXPECT_EQ(loadBE16(datagrams[0].data() + 10), 1);
}

// The shape of every message: chunk count, where parity goes, which groups it covers, pauses.
TEST(MulticastDatagramTest, GroupsParityAndPacing) {
    struct Case {
        std::size_t size;
        std::size_t chunks;
        std::vector<std::pair<int, int>> parity;  // (group start, group length) in order
        std::vector<int> pauseAfterChunk;
    } cases[] = {
        {1360, 1, {}, {}},
        {1361, 2, {{0, 2}}, {}},
        {20'000, 15, {{0, 8}, {8, 7}}, {}},
        {8 * 1360 + 1, 9, {{0, 8}}, {}},  // a last group of one chunk gets no parity
        {16 * 1360, 16, {{0, 8}, {8, 8}}, {}},
        {16 * 1360 + 1, 17, {{0, 8}, {8, 8}}, {8, 16}},
        {100'000,
         74,
         {{0, 8}, {8, 8}, {16, 8}, {24, 8}, {32, 8}, {40, 8}, {48, 8}, {56, 8}, {64, 8}, {72, 2}},
         {8, 16, 24, 32, 40, 48, 56, 64, 72}},
    };
    // Per the rows: groups hold eight chunks, a last group of one gets no parity, and pauses
    // appear only past 16 chunks, marked on chunk index 8, 16 and so on; 17 chunks pause at 8 and
    // 16.
    MulticastDatagramBuilder builder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        Bytes payload = patterned(c.size);
        std::size_t chunks = 0;
        std::vector<std::pair<int, int>> parity;
        std::vector<int> pauses;
        int lastChunk = -1;
        // Chunk index and count sit at header offsets 8 and 10; a parity header has group start
        // and length at the same offsets.
        for (const auto& d : builder.build(payload, 77)) {
            // 1376 is a 16-byte parity header plus a 1360-byte chunk, the largest datagram built.
            EXPECT_LE(d.size(), 1376u);
            if (hasMagic(d.header, D::fecMagic)) {
                EXPECT_EQ(d.header.size(), 16u);
                parity.emplace_back(loadBE16(d.header.data() + 8), loadBE16(d.header.data() + 10));
                // Parity follows the last chunk of its group.
                EXPECT_EQ(lastChunk, parity.back().first + parity.back().second - 1);
            } else {
                ASSERT_TRUE(hasMagic(d.header, D::chunkMagic));
                EXPECT_EQ(d.header.size(), 12u);
                lastChunk = loadBE16(d.header.data() + 8);
                EXPECT_EQ(lastChunk, static_cast<int>(chunks));
                EXPECT_EQ(loadBE16(d.header.data() + 10), c.chunks);
                ++chunks;
            }
            // A pause is recorded against the latest chunk index, whichever datagram kind carries
            // the flag.
            if (d.pauseAfter) pauses.push_back(lastChunk);
        }
        EXPECT_EQ(chunks, c.chunks);
        EXPECT_EQ(parity, c.parity);
        EXPECT_EQ(pauses, c.pauseAfterChunk);
    }
}

// Headers live in the builder's own block, reused by the next build(), so the earlier result's
// headers must not be read afterwards; only the saved pointer is compared.
TEST(MulticastDatagramTest, BuilderReusesItsBlock) {
    MulticastDatagramBuilder builder;
    Bytes big = patterned(100'000);
    auto first = builder.build(big, 1);
    const std::uint8_t* block = first.front().header.data();
    // Chunk payloads are views into the caller's payload, not copies.
    EXPECT_EQ(first.front().payload.data(), big.data());
    EXPECT_EQ(first[1].payload.data(), big.data() + 1360);
    Bytes small = patterned(8000);
    auto again = builder.build(small, 2);
    EXPECT_EQ(again.front().header.data(), block);
    // 8000 bytes is five full chunks plus 1200, one group of six, hence one parity.
    EXPECT_EQ(again.size(), 7u);  // 6 chunks + 1 parity
}

}  // namespace
}  // namespace velmora
