/*
 * Checks MulticastProbeStats: probe packet layout, rounding a rate into a 16-bit stage value,
 * parsing, and the running and per-window statistics built from received probes. A
 * VirtualEventLoop serves as the clock, so window lengths come from advance() rather than real
 * time; record() is also driven from two threads at once.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <thread>

#include "multicast/MulticastProbe.h"
#include "platform/Clock.h"
#include "platform/VirtualEventLoop.h"

namespace velmora {
namespace {

TEST(MulticastProbeTest, DatagramLayout) {
    // A fixed wall clock makes the timestamp bytes predictable.
    const FixedWallClock clock(1'700'000'000.25);
    Bytes packet = MulticastProbeStats::makeProbePacket(
        0x01020304, 16, MulticastProbeStats::defaultPayloadSize, clock);
    // Layout: magic, sequence big-endian, a little-endian double timestamp, a big-endian 16-bit
    // stage at 16, then zero padding to 1472.
    ASSERT_EQ(packet.size(), 1472u);
    EXPECT_EQ(Bytes(packet.begin(), packet.begin() + 8), (Bytes{'V', 'L', 'M', 'P', 1, 2, 3, 4}));
    std::uint64_t bits = 0;
    for (int i = 7; i >= 0; --i) bits = (bits << 8) | packet[8 + i];  // little-endian
    EXPECT_EQ(std::bit_cast<double>(bits), 1'700'000'000.25);
    EXPECT_EQ(packet[16], 0);
    EXPECT_EQ(packet[17], 16);
    EXPECT_TRUE(std::all_of(packet.begin() + 18, packet.end(), [](auto b) { return b == 0; }));

    // The size is bounded: 0 gives the bare 18-byte header, 5000 is capped at 1472.
    EXPECT_EQ(MulticastProbeStats::makeProbePacket(1, 1, 0).size(), 18u);
    EXPECT_EQ(MulticastProbeStats::makeProbePacket(1, 1, 5000).size(), 1472u);
}

TEST(MulticastProbeTest, StageValue) {
    struct Case {
        double mbps;
        std::uint16_t stage;
    } cases[] = {{2.5, 3},         {0.5, 1}, {16, 16}, {2.4, 2},
                 {70'000, 65'535}, {-1, 0},  {NAN, 0}, {INFINITY, 65'535}};
    // Rounds to nearest with halves up and clamps to 0..65535; negatives and NaN give 0, infinity
    // the maximum.
    for (const Case& c : cases)
        EXPECT_EQ(MulticastProbeStats::stageValue(c.mbps), c.stage) << c.mbps;
}

TEST(MulticastProbeTest, Parsing) {
    Bytes packet = MulticastProbeStats::makeProbePacket(77, 300, 0);
    EXPECT_EQ(MulticastProbeStats::parseProbePacket(packet),
              (MulticastProbeStats::ProbePacket{77, 300}));
    // 17 bytes is one short of the header and is rejected, as is a packet with a changed magic.
    EXPECT_FALSE(MulticastProbeStats::parseProbePacket(ByteSpan(packet).first(17)));
    packet[0] = 'X';
    EXPECT_FALSE(MulticastProbeStats::parseProbePacket(packet));
}

TEST(MulticastProbeTest, RecordCountsGapsAndIgnoresGarbage) {
    VirtualEventLoop clock;
    MulticastProbeStats stats(&clock);
    for (std::uint32_t seq : {0u, 1u, 5u, 3u, 4u, 10u})
        stats.record(MulticastProbeStats::makeProbePacket(seq, 2));
    // A short buffer and a foreign magic are ignored, not counted as packets.
    stats.record(Bytes(17, 0));
    stats.record(Bytes{'V', 'L', 'M', 'C'});
    auto totals = stats.totals();
    EXPECT_EQ(totals.totalPackets, 6);
    EXPECT_EQ(totals.totalBytes, 6 * 1472);
    EXPECT_EQ(totals.lastSeq, 10u);
    EXPECT_EQ(totals.gaps, 3u + 5u);  // 2..4 after 1, then 5..9 after 4

    clock.advance(std::chrono::seconds(2));
    auto window = stats.windowStats();
    // Six 1472-byte packets over 2 s of virtual time.
    EXPECT_DOUBLE_EQ(window.mbps, 6 * 1472 * 8 / 1e6 / 2);
    // Loss is gaps over packets plus gaps, 8 / (6 + 8); the late 3 and 4 do not reduce the gap
    // count.
    EXPECT_DOUBLE_EQ(window.lossPercent, 8.0 / 14.0 * 100);

    // The window restarts; the loss is over the whole run.
    stats.record(MulticastProbeStats::makeProbePacket(11, 2));
    window = stats.windowStats();  // no time passed: measured over 1 ms
    // A zero-length window counts as 1 ms, so one packet reads as 11.776 Mbps.
    EXPECT_DOUBLE_EQ(window.mbps, 1472 * 8 / 1e6 / 0.001);
    EXPECT_DOUBLE_EQ(window.lossPercent, 8.0 / 15.0 * 100);
}

// The two forward jumps together exceed 32 bits of gaps, and the count is expected to stop at
// 0xFFFFFFFF rather than wrap.
TEST(MulticastProbeTest, GapsSaturate) {
    MulticastProbeStats stats;
    for (std::uint32_t seq : {0u, 0xFFFFFFF0u, 0u, 0xFFFFFFFFu}) {
        stats.record(MulticastProbeStats::makeProbePacket(seq, 1, 0));
    }
    EXPECT_EQ(stats.totals().gaps, 0xFFFFFFFFu);
}

TEST(MulticastProbeTest, ResetStartsAFreshRun) {
    VirtualEventLoop clock;
    MulticastProbeStats stats(&clock);
    stats.record(MulticastProbeStats::makeProbePacket(0, 1));
    stats.record(MulticastProbeStats::makeProbePacket(9, 1));
    clock.advance(std::chrono::seconds(5));
    // Clears totals and the last sequence, and starts the window at the current time.
    stats.resetForProbe();
    auto totals = stats.totals();
    EXPECT_EQ(totals.totalPackets, 0);
    EXPECT_EQ(totals.gaps, 0u);
    EXPECT_FALSE(totals.lastSeq);
    clock.advance(std::chrono::seconds(1));
    stats.record(MulticastProbeStats::makeProbePacket(3, 1, 0));
    auto window = stats.windowStats();
    // One 18-byte probe over the 1 s since the reset.
    EXPECT_DOUBLE_EQ(window.mbps, 18 * 8 / 1e6);
    // Sequence 3 is the first since the reset, so no gap is counted from the earlier 9.
    EXPECT_EQ(window.lossPercent, 0);
}

TEST(MulticastProbeTest, RecordIsSafeFromSeveralThreads) {
    MulticastProbeStats stats;
    Bytes packet = MulticastProbeStats::makeProbePacket(1, 1, 10);
    auto work = [&] {
        for (int i = 0; i < 2000; ++i) stats.record(packet);
    };
    std::thread a(work), b(work);
    // Reads windowStats while both threads are recording.
    for (int i = 0; i < 100; ++i) stats.windowStats();
    a.join();
    b.join();
    EXPECT_EQ(stats.totals().totalPackets, 4000);
}

}  // namespace
}  // namespace velmora
