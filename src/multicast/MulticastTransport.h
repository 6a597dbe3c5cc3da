#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "media/AirPlayAudioPacket.h"
#include "media/MediaPayload.h"
#include "multicast/MulticastDatagram.h"
#include "multicast/MulticastProbe.h"
#include "platform/Bytes.h"

namespace velmora {

/// @brief The broadcast over UDP multicast. The datagram format lives in MulticastDatagram
/// (send side) and ChunkReassembler (receive side); the payload helpers live in media/.
class MulticastTransport {
  public:
    // ---- Format constants and payload helpers (usable without an instance, any thread) ----

    static constexpr std::string_view videoMagic = MulticastDatagram::videoMagic;
    static constexpr std::string_view chunkMagic = MulticastDatagram::chunkMagic;
    static constexpr std::string_view fecMagic = MulticastDatagram::fecMagic;
    static constexpr std::string_view probeMagic = MulticastProbeStats::magic;
    static constexpr std::size_t chunkHeaderSize = MulticastDatagram::chunkHeaderSize;
    static constexpr std::size_t fecHeaderSize = MulticastDatagram::fecHeaderSize;
    static constexpr std::size_t fecGroupSize = MulticastDatagram::fecGroupSize;
    static constexpr std::size_t maxChunkPayload = MulticastDatagram::maxChunkPayload;
    static constexpr std::size_t directSendLimit = MulticastDatagram::directSendLimit;
    static constexpr std::uint16_t videoPort = 7100;
    static constexpr std::uint16_t audioPort = 7200;
    static constexpr std::uint16_t probePort = 7000;

    static Bytes packH264Frame(ByteSpan accessUnit, bool key, std::optional<ByteSpan> sps,
                               std::optional<ByteSpan> pps) {
        return MediaPayload::packH264Frame(accessUnit, key, sps, pps);
    }
    static std::optional<UnpackedH264Frame> unpackH264Frame(ByteSpan data) {
        return MediaPayload::unpackH264Frame(data);
    }
    static Bytes packAudio(ByteSpan pcm, const AudioFormatInfo& format) {
        return MediaPayload::packAudio(pcm, format);
    }
    static std::optional<UnpackedAudio> unpackAudio(ByteSpan data) {
        return MediaPayload::unpackAudio(data);
    }
    static ParameterSets extractParameterSets(ByteSpan annexB) {
        return MediaPayload::extractParameterSets(annexB);
    }
    static ParameterSets extractParameterSetsFromAVCC(ByteSpan avcc) {
        return MediaPayload::extractParameterSetsFromAVCC(avcc);
    }
    static bool isParameterSetNAL(ByteSpan nal) { return MediaPayload::isParameterSetNAL(nal); }
    static Bytes packAirPlayAudio(const AirPlayAudioPacket& packet) { return packet.pack(); }
    static std::optional<AirPlayAudioPacket> unpackAirPlayAudio(ByteSpan data) {
        return AirPlayAudioPacket::unpack(data);
    }
};

}  // namespace velmora
