// The tier packet reader and the classification of finished video messages.
#include <cstddef>
#include <cstdint>

#include "FuzzCheck.h"
#include "media/RelayFramePacket.h"
#include "media/WireFrame.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteSpan input(data, size);
    WireFrameKind kind = WireFrame::inspect(input);
    if (auto packet = RelayFramePacket::unpack(input)) {
        FUZZ_CHECK(packet->pack() == Bytes(input.begin(), input.end()));
        Bytes direct = packet->asVLFRWireData();
        // The direct-student form classifies like the tier packet it came from.
        FUZZ_CHECK(WireFrame::inspect(direct) == kind);
        if (kind.isH264) FUZZ_CHECK(packet->isKeyframe() == kind.isKeyframe);
    }
    return 0;
}
