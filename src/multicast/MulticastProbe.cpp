/*
 * Builds and parses the probe datagram and keeps a receiver's counters under one mutex. `record`
 * adds each parsed datagram to the run totals and to the current window. `windowStats` turns the
 * window into a rate, reports the run's loss and restarts the window. `resetForProbe` zeroes
 * everything for a new run. Times come from the event loop's clock, or from the monotonic clock
 * when there is none.
 */
#include "multicast/MulticastProbe.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "media/MediaMagic.h"
#include "platform/Clock.h"

namespace velmora {

MulticastProbeStats::MulticastProbeStats(const EventLoop* clock) : clock(clock) {
    windowStart = now();
}

double MulticastProbeStats::now() const {
    if (clock == nullptr) return Clock::monotonicSeconds();
    // Only differences of these values are used, so the clock's epoch does not matter.
    return std::chrono::duration<double>(clock->now().time_since_epoch()).count();
}

Bytes MulticastProbeStats::makeProbePacket(std::uint32_t seq, std::uint16_t stage,
                                           std::size_t payloadSize, const WallClock& clock) {
    // For example, a request for 2000 bytes becomes 1454, giving a 1472-byte datagram.
    payloadSize = std::min(payloadSize, maxUDPPayload - headerSize);
    Bytes out;
    out.reserve(headerSize + payloadSize);
    appendText(out, magic);
    appendBE32(out, seq);
    // The send time goes out in the sender's native order, which every peer reads as
    // little-endian; write it little-endian whatever this machine's order.
    static_assert(sizeof(double) == 8 && std::numeric_limits<double>::is_iec559);
    std::uint64_t bits = std::bit_cast<std::uint64_t>(clock.unixNow());
    // Shifts 0 to 56 emit the least significant byte first.
    for (int shift = 0; shift < 64; shift += 8)
        appendU8(out, static_cast<std::uint8_t>(bits >> shift));
    appendBE16(out, stage);
    out.resize(headerSize + payloadSize, 0);
    return out;
}

std::uint16_t MulticastProbeStats::stageValue(double mbps) {
    if (std::isnan(mbps) || mbps <= 0) return 0;
    double rounded = std::round(mbps);
    return rounded >= 65535.0 ? 65535 : static_cast<std::uint16_t>(rounded);
}

std::optional<MulticastProbeStats::ProbePacket> MulticastProbeStats::parseProbePacket(
    ByteSpan data) {
    if (data.size() < headerSize || !hasMagic(data, magic)) return std::nullopt;
    // The seq follows the 4-byte magic; the stage follows the 8-byte send time, which is not read.
    return ProbePacket{loadBE32(data.data() + 4), loadBE16(data.data() + 16)};
}

void MulticastProbeStats::record(ByteSpan packet) {
    auto parsed = parseProbePacket(packet);
    if (!parsed) return;
    const auto size = static_cast<std::int64_t>(packet.size());
    std::lock_guard guard(lock);
    // Only a forward jump counts: with lastSeq 10, seq 14 adds 3. A repeated or lower seq adds
    // nothing but still becomes lastSeq.
    if (lastSeq && parsed->seq > *lastSeq) {
        std::uint32_t skipped = parsed->seq - *lastSeq - 1;
        gaps = skipped > std::numeric_limits<std::uint32_t>::max() - gaps
                   ? std::numeric_limits<std::uint32_t>::max()
                   : gaps + skipped;
    }
    lastSeq = parsed->seq;
    totalPackets += 1;
    totalBytes += size;
    windowPackets += 1;
    windowBytes += size;
}

void MulticastProbeStats::resetForProbe() {
    double start = now();
    std::lock_guard guard(lock);
    totalPackets = 0;
    totalBytes = 0;
    lastSeq.reset();
    gaps = 0;
    windowStart = start;
    windowPackets = 0;
    windowBytes = 0;
}

MulticastProbeStats::WindowStats MulticastProbeStats::windowStats() {
    double current = now();
    std::lock_guard guard(lock);
    WindowStats stats;
    // The 1 ms floor keeps two calls in a row from dividing by zero. For example, 125000 bytes
    // over 0.5 s gives 2 Mbit/s.
    double seconds = std::max(current - windowStart, 0.001);
    stats.mbps = static_cast<double>(windowBytes) * 8.0 / 1'000'000.0 / seconds;
    // The loss is gaps over received plus gaps, across the whole run: 3 gaps with 97 packets gives
    // 3%.
    if (gaps > 0) {
        stats.lossPercent =
            static_cast<double>(gaps) / (static_cast<double>(totalPackets) + gaps) * 100.0;
    }
    windowStart = current;
    windowPackets = 0;
    windowBytes = 0;
    return stats;
}

MulticastProbeStats::Totals MulticastProbeStats::totals() const {
    std::lock_guard guard(lock);
    return {totalPackets, totalBytes, lastSeq, gaps};
}

}  // namespace velmora
