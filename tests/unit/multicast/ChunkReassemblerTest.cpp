/*
 * Checks ChunkReassembler on datagrams made by the test support code. Each message is cut into
 * VLMC chunks of 1360 bytes; after every group of up to eight chunks comes one VLFE parity
 * datagram that XORs the group's payloads and lengths. The reassembler keeps one bucket per
 * message id, rebuilds at most one lost chunk per group, and hands up the joined message as a
 * view. It evicts the oldest bucket beyond maxBuckets and drops buckets older than a completed
 * message. It ignores ids inside a 4096-wide window behind the last delivered id, discards
 * malformed chunk or parity headers, and passes any other datagram up unchanged.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "MulticastTestSupport.h"
#include "multicast/ChunkReassembler.h"

namespace velmora {
namespace {

using namespace velmora::mctest;

// Feeds datagrams and collects what is handed up (copied: the views are short-lived).
struct Receiver {
    ChunkReassembler reassembler;
    std::vector<Bytes> delivered;

    void feed(const Bytes& datagram) {
        if (auto out = reassembler.receive(datagram))
            delivered.emplace_back(out->begin(), out->end());
    }
    // Positions listed in skip are never fed, which simulates lost datagrams.
    void feed(const std::vector<Bytes>& datagrams, const std::set<std::size_t>& skip = {}) {
        for (std::size_t i = 0; i < datagrams.size(); ++i) {
            if (!skip.contains(i)) feed(datagrams[i]);
        }
    }
};

// Position in the datagram list of chunk `index`.
std::size_t positionOfChunk(const std::vector<Bytes>& datagrams, int index) {
    // Parity datagrams are skipped, so index matches only chunk headers. Returning 0 after the
    // failure lets the test carry on.
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
        if (!isParity(datagrams[i]) && chunkIndex(datagrams[i]) == index) return i;
    }
    ADD_FAILURE() << "no chunk " << index;
    return 0;
}

// 12-byte chunk header: magic, BE32 message id, BE16 chunk index, BE16 chunk count, then the
// payload.
Bytes chunkDatagram(std::uint32_t id, std::uint16_t index, std::uint16_t count, Bytes payload) {
    Bytes out{'V', 'L', 'M', 'C'};
    appendBE32(out, id);
    appendBE16(out, index);
    appendBE16(out, count);
    appendBytes(out, payload);
    return out;
}

// 16-byte parity header: magic, id, first chunk of the group, group length, chunk count, XOR of
// the group's chunk lengths, then the XOR of their payloads.
Bytes parityDatagram(std::uint32_t id, std::uint16_t start, std::uint16_t len, std::uint16_t count,
                     std::uint16_t lengthXor, Bytes payload) {
    Bytes out{'V', 'L', 'F', 'E'};
    appendBE32(out, id);
    appendBE16(out, start);
    appendBE16(out, len);
    appendBE16(out, count);
    appendBE16(out, lengthXor);
    appendBytes(out, payload);
    return out;
}

// An incomplete message: its first chunk only.
Bytes firstChunkOf(std::uint32_t id) {
    // Declares two chunks but sends only index 0, so the message's bucket stays open.
    return chunkDatagram(id, 0, 2, patterned(1360, id));
}

// Sizes around the 1360-byte chunk and the eight-chunk group. 8*1360+1 gives 9 chunks, so the last
// group holds a single chunk.
const std::size_t messageSizes[] = {1, 1360, 1361, 2000, 8 * 1360, 8 * 1360 + 1, 20'000, 100'000};

TEST(ChunkReassemblerTest, RoundTripsEverySize) {
    Receiver rx;
    std::uint32_t id = 10;
    for (std::size_t size : messageSizes) {
        Bytes payload = patterned(size, id);
        rx.feed(datagramsOf(payload, id++));
        ASSERT_EQ(rx.delivered.size(), id - 10) << size;
        EXPECT_EQ(rx.delivered.back(), payload) << size;
    }
    EXPECT_TRUE(rx.reassembler.buckets().empty());
    // Eight messages from id 10 leave the last delivered id at 17.
    EXPECT_EQ(rx.reassembler.lastDeliveredMessageID(), id - 1);
}

TEST(ChunkReassemblerTest, EverySingleLossIsRepaired) {
    for (std::size_t size : {std::size_t{2000}, std::size_t{8 * 1360}, std::size_t{8 * 1360 + 1},
                             std::size_t{20'000}, std::size_t{100'000}}) {
        Bytes payload = patterned(size, 3);
        auto datagrams = datagramsOf(payload, 1);
        // For example, 20000 bytes gives 15 chunks: group 0 is chunks 0..7 and group 1 is chunks
        // 8..14.
        int chunks = static_cast<int>(MulticastDatagram::chunkCount(size));
        for (int lost = 0; lost < chunks; ++lost) {
            // A lone chunk in a last group of one has no parity to come back from.
            if (lost == chunks - 1 && chunks % 8 == 1) continue;
            SCOPED_TRACE(testing::Message() << size << " bytes, chunk " << lost << " lost");
            Receiver rx;
            rx.feed(datagrams, {positionOfChunk(datagrams, lost)});
            ASSERT_EQ(rx.delivered.size(), 1u);
            EXPECT_EQ(rx.delivered[0], payload);
        }
    }
}

TEST(ChunkReassemblerTest, ParityBeforeItsChunksStillRepairs) {
    Bytes payload = patterned(2000);
    auto d = datagramsOf(payload, 9);
    Receiver rx;
    // 2000 bytes gives d[0] = chunk 0 (1360 bytes), d[1] = chunk 1 (640 bytes) and d[2] = parity.
    // Chunk 0 is rebuilt from the parity and chunk 1, and its 1360 length comes from lengthXor.
    rx.feed(d[2]);  // parity first
    rx.feed(d[1]);  // the short last chunk; the first one is lost
    ASSERT_EQ(rx.delivered.size(), 1u);
    EXPECT_EQ(rx.delivered[0], payload);
}

TEST(ChunkReassemblerTest, TwoLossesInAGroupLoseTheMessage) {
    Bytes payload = patterned(20'000);
    auto datagrams = datagramsOf(payload, 4);
    Receiver rx;
    // Chunks 2 and 5 are both in group 0, which has one parity, so 13 of 15 chunks stay in the
    // bucket.
    rx.feed(datagrams, {positionOfChunk(datagrams, 2), positionOfChunk(datagrams, 5)});
    EXPECT_TRUE(rx.delivered.empty());
    ASSERT_EQ(rx.reassembler.buckets().size(), 1u);
    EXPECT_EQ(rx.reassembler.buckets()[0].receivedChunks, 13);
}

TEST(ChunkReassemblerTest, OneLossInEachOfTwoGroupsIsRepaired) {
    Bytes payload = patterned(20'000);
    auto datagrams = datagramsOf(payload, 4);
    Receiver rx;
    // Chunk 0 is in group 0 and chunk 14 in group 1, so each group's parity fixes its own loss.
    rx.feed(datagrams, {positionOfChunk(datagrams, 0), positionOfChunk(datagrams, 14)});
    ASSERT_EQ(rx.delivered.size(), 1u);
    EXPECT_EQ(rx.delivered[0], payload);
}

TEST(ChunkReassemblerTest, DuplicatesChangeNothing) {
    Bytes payload = patterned(20'000);
    auto datagrams = datagramsOf(payload, 4);  // c0..c7, p0, c8..c14, p1
    const std::size_t lastChunk = positionOfChunk(datagrams, 14);
    Receiver rx;
    // All but the last chunk and its group's parity (which would rebuild it), twice each.
    for (std::size_t i = 0; i + 1 < datagrams.size(); ++i) {
        if (i == lastChunk) continue;
        rx.feed(datagrams[i]);
        rx.feed(datagrams[i]);
    }
    EXPECT_TRUE(rx.delivered.empty());
    ASSERT_EQ(rx.reassembler.buckets().size(), 1u);
    const AssemblyBucket& bucket = rx.reassembler.buckets()[0];
    EXPECT_EQ(bucket.receivedChunks, 14);
    EXPECT_EQ(bucket.parityBlocks.size(), 1u);
    // Chunks 0..13 are all full-size. Duplicates added no chunks, parity blocks or bytes.
    EXPECT_EQ(bucket.totalBytes, 14u * 1360);

    rx.feed(datagrams[lastChunk]);
    ASSERT_EQ(rx.delivered.size(), 1u);
    EXPECT_EQ(rx.delivered[0], payload);
    // After delivery every id is inside the stale window, so nothing opens a new bucket or is
    // delivered again.
    rx.feed(datagrams);  // everything again, after delivery
    EXPECT_EQ(rx.delivered.size(), 1u);
    EXPECT_TRUE(rx.reassembler.buckets().empty());
}

TEST(ChunkReassemblerTest, EleventhBucketEvictsTheOldest) {
    Receiver rx;
    // Buckets are kept oldest first; opening the eleventh evicts message 1.
    for (std::uint32_t id = 1; id <= 11; ++id) rx.feed(firstChunkOf(id));
    const auto& buckets = rx.reassembler.buckets();
    ASSERT_EQ(buckets.size(), ChunkReassembler::maxBuckets);
    EXPECT_EQ(buckets.front().messageID, 2u);
    EXPECT_EQ(buckets.back().messageID, 11u);
    // Message 1's second chunk now opens a fresh bucket instead of completing it.
    rx.feed(chunkDatagram(1, 1, 2, Bytes{1}));
    EXPECT_TRUE(rx.delivered.empty());
    EXPECT_EQ(buckets.front().messageID, 3u);
}

TEST(ChunkReassemblerTest, CompletionDropsOlderBucketsOnly) {
    Receiver rx;
    rx.feed(firstChunkOf(100));
    rx.feed(firstChunkOf(300));
    // Completing 200 drops the older bucket 100 and keeps the newer bucket 300.
    rx.feed(datagramsOf(patterned(3000), 200));
    ASSERT_EQ(rx.delivered.size(), 1u);
    ASSERT_EQ(rx.reassembler.buckets().size(), 1u);
    EXPECT_EQ(rx.reassembler.buckets()[0].messageID, 300u);
    // 100 is now within the window behind 200 and is ignored.
    rx.feed(chunkDatagram(100, 1, 2, Bytes{1}));  // stale now
    EXPECT_EQ(rx.reassembler.buckets().size(), 1u);
}

TEST(ChunkReassemblerTest, SingleChunkMessageIsDeliveredAtOnce) {
    Receiver rx;
    rx.feed(firstChunkOf(41));
    // A count of 1 completes at once, and bucket 41, being older, is dropped.
    rx.feed(chunkDatagram(42, 0, 1, Bytes{7, 8, 9}));
    ASSERT_EQ(rx.delivered.size(), 1u);
    EXPECT_EQ(rx.delivered[0], (Bytes{7, 8, 9}));
    EXPECT_TRUE(rx.reassembler.buckets().empty());
    EXPECT_EQ(rx.reassembler.lastDeliveredMessageID(), 42u);
}

// After message `delivered`, which identifiers are still accepted (as opening a bucket).
TEST(ChunkReassemblerTest, StaleWindowFollowsIdentifiersAcrossTheWrap) {
    // A probe is rejected when (delivered - probe) mod 2^32 is 0..4095. For example, 5 -
    // 0xFFFFFFFE is 7, so it is rejected. 5 - (0xFFFFFFFF - 4090) is 4097, so it is accepted.
    struct Case {
        std::uint32_t delivered;
        std::uint32_t probe;
        bool accepted;
    } cases[] = {
        {1000, 997, false},
        {1000, 1000, false},
        {1000, 1001, true},
        {1000, 1000u - 4095u, false},
        {1000, 1000u - 4096u, true},  // modulo 2^32: far enough back to count as new
        {5, 0xFFFFFFFEu, false},      // 7 before 5 across the wrap
        {5, 0xFFFFFFFFu - 4090u, true},
        {0xFFFFFFFFu, 0, true},
        {0xFFFFFFFFu, 0xFFFFF000u, false},
        {0, 0xFFFFFFFFu, false},
        {0, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.delivered << " then " << c.probe);
        Receiver rx;
        // A one-chunk message is delivered at once and becomes the last delivered id.
        rx.feed(chunkDatagram(c.delivered, 0, 1, Bytes{1}));
        rx.feed(firstChunkOf(c.probe));
        EXPECT_EQ(rx.reassembler.buckets().size(), c.accepted ? 1u : 0u);
        // The parity follows the same window: if rejected it opens no bucket, and if accepted it
        // joins the probe's existing bucket.
        rx.feed(parityDatagram(c.probe, 0, 2, 2, 1, Bytes{1}));
        EXPECT_EQ(rx.reassembler.buckets().size(), c.accepted ? 1u : 0u);
    }
}

TEST(ChunkReassemblerTest, MalformedDatagramsAreDropped) {
    struct Case {
        const char* name;
        Bytes datagram;
    } cases[] = {
        {"chunk count 0", chunkDatagram(1, 0, 0, Bytes{1})},
        {"index past count", chunkDatagram(1, 2, 2, Bytes{1})},
        {"count over 4096", chunkDatagram(1, 0, 4097, Bytes{1})},
        {"parity count 1", parityDatagram(1, 0, 2, 1, 0, Bytes{1})},
        {"parity count over 4096", parityDatagram(1, 0, 2, 4097, 0, Bytes{1})},
        {"parity group of one", parityDatagram(1, 0, 1, 4, 0, Bytes{1})},
        {"parity group past the end", parityDatagram(1, 3, 2, 4, 0, Bytes{1})},
    };
    // A chunk needs a count from 1 to 4096 and an index below the count. A parity needs a count
    // from 2 to 4096, a group of at least two, and start + length no more than the count.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Receiver rx;
        rx.feed(c.datagram);
        EXPECT_TRUE(rx.delivered.empty());
        EXPECT_TRUE(rx.reassembler.buckets().empty());
    }
}

TEST(ChunkReassemblerTest, CountMismatchIsDropped) {
    Receiver rx;
    rx.feed(chunkDatagram(5, 0, 3, Bytes{1}));
    rx.feed(chunkDatagram(5, 1, 2, Bytes{2}));
    // The first datagram fixes the count at 3, so the later chunk and parity that say 2 are both
    // discarded.
    rx.feed(parityDatagram(5, 0, 2, 2, 0, Bytes{3}));
    ASSERT_EQ(rx.reassembler.buckets().size(), 1u);
    EXPECT_EQ(rx.reassembler.buckets()[0].receivedChunks, 1);
    EXPECT_TRUE(rx.reassembler.buckets()[0].parityBlocks.empty());
}

TEST(ChunkReassemblerTest, OtherDatagramsPassThroughUnchanged) {
    Receiver rx;
    // Other magics, a chunk header with no payload, other bytes and an empty datagram are all
    // handed up as they are.
    const Bytes cases[] = {
        withMagic("VLS2", 1000),
        withMagic("VLMP", 1472),
        Bytes{'V', 'L', 'M', 'C', 0, 0, 0, 1, 0, 0, 0, 1},  // a chunk header without payload
        Bytes(16, 'x'),
        Bytes{},
    };
    for (const Bytes& datagram : cases) rx.feed(datagram);
    ASSERT_EQ(rx.delivered.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(rx.delivered[i], cases[i]);
}

TEST(ChunkReassemblerTest, UnusableParityRecoversNothing) {
    // Length XOR that names a zero length, or one longer than the parity payload.
    for (std::uint16_t lengthXor : {std::uint16_t{5}, std::uint16_t{5 ^ 9}}) {
        Receiver rx;
        rx.feed(chunkDatagram(8, 0, 2, Bytes{1, 2, 3, 4, 5}));
        rx.feed(parityDatagram(8, 0, 2, 2, lengthXor, Bytes{0, 0, 0, 0, 0, 0, 0, 0}));
        EXPECT_TRUE(rx.delivered.empty()) << lengthXor;
    }
}

TEST(ChunkReassemblerTest, NonStandardChunkSizesAreJoined) {
    // Chunks longer or shorter than the standard size are still joined in index order.
    Bytes big = patterned(2000, 1);
    Bytes small = patterned(10, 2);
    Receiver rx;
    // Index 1 arrives before index 0, and chunk 0 is longer than 1360 bytes; both are still placed
    // by index.
    rx.feed(chunkDatagram(3, 1, 3, small));
    rx.feed(chunkDatagram(3, 0, 3, big));
    // Parity over chunks 1 and 2 rebuilds chunk 2 (30 bytes).
    Bytes lost = patterned(30, 3);
    Bytes parity(30);
    // The shorter chunk counts as zeros past its end. lengthXor 10^30 together with the received
    // 10 gives the lost length of 30.
    for (std::size_t i = 0; i < 30; ++i) parity[i] = lost[i] ^ (i < 10 ? small[i] : 0);
    rx.feed(parityDatagram(3, 1, 2, 3, 10 ^ 30, parity));
    ASSERT_EQ(rx.delivered.size(), 1u);
    Bytes expected = big;
    appendBytes(expected, small);
    appendBytes(expected, lost);
    EXPECT_EQ(rx.delivered[0], expected);
}

}  // namespace
}  // namespace velmora
