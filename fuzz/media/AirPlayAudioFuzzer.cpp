// The timed PCM audio packet reader.
#include <cstddef>
#include <cstdint>

#include "FuzzCheck.h"
#include "media/AirPlayAudioPacket.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto packet = AirPlayAudioPacket::unpack(ByteSpan(data, size));
    if (!packet) return 0;
    FUZZ_CHECK(packet->sampleRate > 0 && packet->channels > 0 && packet->bits > 0);
    Bytes again = packet->pack();
    // Re-packing must give exactly the input's length, so any input that unpack accepts must hold
    // no bytes that pack would not write back.
    FUZZ_CHECK(again.size() == size);
    FUZZ_CHECK(AirPlayAudioPacket::unpack(again) == packet);
    return 0;
}
