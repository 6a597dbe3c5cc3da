// The multi-display video packet reader.
#include <cstddef>
#include <cstdint>

#include "FuzzCheck.h"
#include "media/MultiDisplayStreamPacket.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto packet = MultiDisplayStreamPacket::unpack(ByteSpan(data, size));
    if (!packet) return 0;
    Bytes again = packet->pack();
    // Equal length and equal decode together require unpack to use every input byte and pack to
    // rebuild a packet that reads back equal.
    FUZZ_CHECK(again.size() == size);
    FUZZ_CHECK(MultiDisplayStreamPacket::unpack(again) == packet);
    return 0;
}
