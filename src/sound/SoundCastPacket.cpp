/*
 * Writes and reads sound packets. Both writers share one header builder and differ only in the
 * payload: raw PCM copied from a sample view, or an encoded unit appended whole. The reader checks
 * length, magic, the optional time stamp and the flags before copying any payload, so truncated or
 * inconsistent input yields nothing.
 */
#include "sound/SoundCastPacket.h"

#include <algorithm>

namespace velmora {

namespace {

// The reader maps any code at or below this back to 48 kHz.
constexpr std::uint16_t writtenRateCode = SoundCastPacket::sampleRate / 100;  // 480
constexpr std::size_t bytesPerSample = 2;

Bytes writeHeader(std::uint16_t streamID, std::uint32_t sequence, int frameCount,
                  std::uint8_t flags, std::uint64_t captureTimestampUs, std::size_t payloadSize) {
    // A nonzero stamp always forces the flag. After that, the flag alone decides whether the
    // 8-byte field follows the 16-byte header.
    if (captureTimestampUs != 0) flags |= SoundCastPacket::flagTimestamped;
    const bool stamped = (flags & SoundCastPacket::flagTimestamped) != 0;
    Bytes out;
    out.reserve(SoundCastPacket::headerSize + (stamped ? SoundCastPacket::timestampFieldSize : 0) +
                payloadSize);
    appendText(out, SoundCastPacket::magic);
    appendBE16(out, streamID);
    appendBE32(out, sequence);
    appendBE16(out, writtenRateCode);
    appendBE16(out, static_cast<std::uint16_t>(std::clamp(frameCount, 0, 65'535)));
    appendU8(out, static_cast<std::uint8_t>(SoundCastPacket::channels));
    appendU8(out, flags);
    // A caller that sets 0x10 with a zero time stamp still gets the (zero) field.
    if (stamped) appendBE64(out, captureTimestampUs);
    return out;
}

}  // namespace

Bytes SoundCastPacket::pack(std::uint16_t streamID, std::uint32_t sequence, int frameCount,
                            std::uint8_t flags, std::span<const std::int16_t> pcmSamplesLE,
                            std::uint64_t captureTimestampUs) {
    // For example, 360 frames give 360 × 2 channels × 2 bytes = 1440 bytes. A zero or negative
    // count copies nothing.
    const std::size_t wanted =
        frameCount > 0 ? static_cast<std::size_t>(frameCount) * channels * bytesPerSample : 0;
    const std::size_t available = pcmSamplesLE.size_bytes();
    // A short view copies only what it holds, yet the header still states the full frame count.
    const std::size_t copied = std::min(wanted, available);
    Bytes out = writeHeader(streamID, sequence, frameCount, flags, captureTimestampUs, copied);
    if (copied > 0) {
        // The samples are copied as raw memory bytes, with no byte swapping.
        auto* samples = reinterpret_cast<const std::uint8_t*>(pcmSamplesLE.data());
        out.insert(out.end(), samples, samples + copied);
    }
    return out;
}

Bytes SoundCastPacket::packEncoded(std::uint16_t streamID, std::uint32_t sequence, int frameCount,
                                   std::uint8_t flags, std::uint64_t captureTimestampUs,
                                   ByteSpan payload) {
    Bytes out =
        writeHeader(streamID, sequence, frameCount, flags, captureTimestampUs, payload.size());
    appendBytes(out, payload);
    return out;
}

std::optional<SoundCastPacket> SoundCastPacket::unpack(ByteSpan data) {
    if (data.size() < headerSize || !hasMagic(data, magic)) return std::nullopt;
    SoundCastPacket packet;
    packet.streamID = loadBE16(data.data() + 4);
    packet.sequence = loadBE32(data.data() + 6);
    const int rateCode = loadBE16(data.data() + 10);
    // Codes up to 480 read as 48 kHz, higher ones are scaled. For example, 441 gives 48000 and 960
    // gives 96000.
    packet.sampleRateHz = rateCode <= writtenRateCode ? sampleRate : rateCode * 100;
    const int frames = loadBE16(data.data() + 12);
    const int channelByte = data[14];
    packet.flags = data[15];

    std::size_t payloadOffset = headerSize;
    if (packet.flags & flagTimestamped) {
        if (data.size() < headerSize + timestampFieldSize) return std::nullopt;
        packet.captureTimestampUs = loadBE64(data.data() + headerSize);
        payloadOffset += timestampFieldSize;
    }

    // A mute-flush with zero frames needs no payload. Channel bytes 0 to 2 read as 2, and larger
    // bytes are kept.
    if ((packet.flags & flagMuteFlush) && frames == 0) {
        packet.frameCount = 0;
        packet.channelCount = channelByte < 3 ? channels : channelByte;
        return packet;
    }
    if (channelByte == 0 || frames == 0) return std::nullopt;
    packet.frameCount = frames;
    packet.channelCount = channelByte;

    if (!packet.isCompressedAAC()) {
        // Raw PCM must supply channels × frames × 2 bytes after the header, for example 1440 for
        // 360 stereo frames. Any extra trailing bytes are ignored.
        const std::size_t size = static_cast<std::size_t>(channelByte) * frames * bytesPerSample;
        if (data.size() - payloadOffset < size) return std::nullopt;
        auto begin = data.begin() + static_cast<std::ptrdiff_t>(payloadOffset);
        packet.pcmBytes.assign(begin, begin + static_cast<std::ptrdiff_t>(size));
        return packet;
    }
    // An AAC unit must have at least one byte, and its length is everything that remains.
    if (data.size() <= payloadOffset) return std::nullopt;
    packet.pcmBytes.assign(data.begin() + static_cast<std::ptrdiff_t>(payloadOffset), data.end());
    return packet;
}

}  // namespace velmora
