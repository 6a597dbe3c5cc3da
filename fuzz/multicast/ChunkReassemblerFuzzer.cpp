// The multicast reassembler, two ways, chosen by the first byte:
//  even: the rest is a list of datagrams, each a 16-bit big-endian length and its bytes, fed in
//        order; nothing may crash, read out of bounds or leave more than ten buckets.
//  odd:  a real message is cut into datagrams, which are then sent, dropped, repeated or held
//        back as the input says; whatever is delivered must be the message, and it must be
//        delivered whenever no group lost more than its parity can rebuild.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "../media/FuzzCheck.h"
#include "multicast/ChunkReassembler.h"
#include "multicast/MulticastDatagram.h"

using namespace velmora;

namespace {

using D = MulticastDatagram;

void feedRaw(ByteReader& reader) {
    ChunkReassembler reassembler;
    while (auto length = reader.be16()) {
        auto datagram = reader.bytes(std::min<std::size_t>(*length, reader.remaining()));
        auto out = reassembler.receive(*datagram);
        if (out && !out->empty()) (void)(*out)[out->size() - 1];  // the view must be readable
        FUZZ_CHECK(reassembler.buckets().size() <= ChunkReassembler::maxBuckets);
    }
}

void feedMessage(ByteReader& reader) {
    std::uint32_t id = reader.be32().value_or(1);
    std::size_t size = reader.be16().value_or(1) % 40'000 + 1;
    Bytes payload(size);
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 131 + id);

    MulticastDatagramBuilder builder;
    auto datagrams = builder.build(payload, id);
    const std::size_t chunks = D::chunkCount(size);
    const std::size_t groups = (chunks + D::fecGroupSize - 1) / D::fecGroupSize;
    std::vector<int> dropsPerGroup(groups, 0);
    std::vector<bool> hasParity(groups, false);

    ChunkReassembler reassembler;
    std::vector<Bytes> delivered;
    auto send = [&](ByteSpan datagram) {
        if (auto out = reassembler.receive(datagram))
            delivered.emplace_back(out->begin(), out->end());
    };
    std::vector<Bytes> heldBack;
    std::uint8_t ops = 0;
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
        Bytes datagram = datagrams[i].joined();
        const bool parity = hasMagic(datagram, D::fecMagic);
        const std::size_t group = loadBE16(datagram.data() + 8) / D::fecGroupSize;
        if (parity) hasParity[group] = true;
        if (i % 4 == 0) ops = reader.u8().value_or(0);
        switch ((ops >> (2 * (i % 4))) & 3) {
            case 0:
                send(datagram);
                break;
            case 1:
                dropsPerGroup[group] += 1;
                break;
            case 2:
                send(datagram);
                send(datagram);
                break;
            case 3:
                heldBack.push_back(datagram);
                break;
        }
    }
    for (auto it = heldBack.rbegin(); it != heldBack.rend(); ++it) send(*it);

    bool recoverable = true;
    for (std::size_t g = 0; g < groups; ++g) {
        if (dropsPerGroup[g] > 1 || (dropsPerGroup[g] == 1 && !hasParity[g])) recoverable = false;
    }
    FUZZ_CHECK(delivered.size() <= 1);
    if (!delivered.empty()) FUZZ_CHECK(delivered[0] == payload);
    if (recoverable) FUZZ_CHECK(delivered.size() == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteReader reader(ByteSpan(data, size));
    auto mode = reader.u8();
    if (!mode) return 0;
    if (*mode & 1) {
        feedMessage(reader);
    } else {
        feedRaw(reader);
    }
    return 0;
}
