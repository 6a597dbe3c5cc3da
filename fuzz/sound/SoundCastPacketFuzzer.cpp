// The validating reader of the "VLS2" sound packet.
#include <cstddef>
#include <cstdint>

#include "../media/FuzzCheck.h"
#include "sound/SoundCastPacket.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Input that unpack refuses is fine; only packets it accepts must meet the checks below.
    auto packet = SoundCastPacket::unpack(ByteSpan(data, size));
    if (!packet) return 0;
    using P = SoundCastPacket;
    const bool stamped = packet->flags & P::flagTimestamped;
    // The payload follows the fixed header, plus the timestamp field when the timestamped flag is
    // set, so the input must hold at least that many bytes.
    const std::size_t offset = P::headerSize + (stamped ? P::timestampFieldSize : 0);
    FUZZ_CHECK(size >= offset + packet->pcmBytes.size());
    // A packet with no frames must carry no payload and must be a mute flush.
    if (packet->frameCount == 0) {
        FUZZ_CHECK(packet->pcmBytes.empty() && (packet->flags & P::flagMuteFlush));
    } else if (!packet->isCompressedAAC()) {
        // Uncompressed payloads hold two bytes per channel per frame, e.g. 2 channels × 480 frames
        // gives 1920 bytes.
        FUZZ_CHECK(packet->pcmBytes.size() ==
                   static_cast<std::size_t>(packet->channelCount) * packet->frameCount * 2);
    } else {
        FUZZ_CHECK(!packet->pcmBytes.empty());
        // The writer puts back the same payload, stream, sequence, flags and time stamp.
        Bytes again = P::packEncoded(packet->streamID, packet->sequence, packet->frameCount,
                                     packet->flags, packet->captureTimestampUs, packet->pcmBytes);
        // Packing the accepted fields again and unpacking the result must give back the same
        // payload, timestamp and flags.
        auto reread = P::unpack(again);
        FUZZ_CHECK(reread && reread->pcmBytes == packet->pcmBytes &&
                   reread->captureTimestampUs == packet->captureTimestampUs &&
                   reread->flags == packet->flags);
    }
    return 0;
}
