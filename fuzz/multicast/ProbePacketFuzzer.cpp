// The probe datagram reader and the receiver statistics it feeds.
#include <cstddef>
#include <cstdint>

#include "../media/FuzzCheck.h"
#include "multicast/MulticastProbe.h"
#include "platform/VirtualEventLoop.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteSpan input(data, size);
    VirtualEventLoop clock;  // time stands still: the window never slides
    MulticastProbeStats stats(&clock);
    auto parsed = MulticastProbeStats::parseProbePacket(input);
    stats.record(input);
    // Also as a run of 18-byte datagrams, so sequence jumps and gaps get exercised.
    for (std::size_t at = 0; at + MulticastProbeStats::headerSize <= size;
         at += MulticastProbeStats::headerSize) {
        Bytes datagram =
            MulticastProbeStats::makeProbePacket(loadBE32(data + at), loadBE16(data + at + 4), 0);
        stats.record(datagram);
    }
    auto totals = stats.totals();
    FUZZ_CHECK(totals.totalPackets >= (parsed ? 1 : 0));
    auto window = stats.windowStats();
    FUZZ_CHECK(window.lossPercent >= 0 && window.lossPercent <= 100);
    return 0;
}
