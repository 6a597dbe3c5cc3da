/*
 * Encodes and decodes the fixed 28-byte APAU header followed by raw PCM, and reads the host clock
 * whose nanoseconds go into its timestamp field. Multi-byte fields are big-endian, except the
 * sample rate, which is little-endian.
 */
#include "media/AirPlayAudioPacket.h"

#include <ctime>
#include <limits>

namespace velmora {

namespace {
constexpr std::uint8_t formatFloatBit = 0x01;
constexpr std::uint8_t formatInterleavedBit = 0x02;
}  // namespace

Bytes AirPlayAudioPacket::pack() const {
    Bytes out;
    out.reserve(headerSize + pcm.size());
    appendText(out, magic);
    appendU8(out, version);
    appendU8(out, flags);
    appendBE16(out, sequenceNumber);
    appendBE64(out, ptsNanoseconds);
    appendBE32(out, clockID);
    appendLE32(out, wireSampleRate(sampleRate));
    // Counts above 255 are written as 255, so 300 channels go out as 255.
    appendU8(out, static_cast<std::uint8_t>(channels > 255 ? 255 : channels));
    appendU8(out, bits);
    appendU8(out, static_cast<std::uint8_t>((isFloat ? formatFloatBit : 0) |
                                            (isInterleaved ? formatInterleavedBit : 0)));
    appendU8(out, 0);  // reserved
    appendBytes(out, pcm);
    return out;
}

std::optional<AirPlayAudioPacket> AirPlayAudioPacket::unpack(ByteSpan data) {
    if (data.size() < headerSize || !hasMagic(data, magic)) return std::nullopt;
    // Offsets follow pack: version 4, flags 5, sequence 6, timestamp 8, clock 16, rate 20,
    // channels 24, bits 25, format 26. Byte 27 and unknown format bits are ignored, and a header
    // with no PCM after it still unpacks.
    std::uint32_t rate = loadLE32(data.data() + 20);
    std::uint8_t channelCount = data[24];
    std::uint8_t bitDepth = data[25];
    if (rate == 0 || channelCount == 0 || bitDepth == 0) return std::nullopt;
    AirPlayAudioPacket packet;
    packet.version = data[4];
    packet.flags = data[5];
    packet.sequenceNumber = loadBE16(data.data() + 6);
    packet.ptsNanoseconds = loadBE64(data.data() + 8);
    packet.clockID = loadBE32(data.data() + 16);
    packet.sampleRate = static_cast<double>(rate);
    packet.channels = channelCount;
    packet.bits = bitDepth;
    packet.isFloat = (data[26] & formatFloatBit) != 0;
    packet.isInterleaved = (data[26] & formatInterleavedBit) != 0;
    packet.pcm.assign(data.begin() + headerSize, data.end());
    return packet;
}

const AirPlayClock::TimeBase& AirPlayClock::timeBase() {
    // CLOCK_MONOTONIC ticks in nanoseconds; kept as a ratio so the scaling reads like the
    // counter-based clocks it stands in for.
    static const TimeBase base{1, 1};
    return base;
}

std::uint64_t AirPlayClock::rawNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Seconds times 10^9 plus the nanosecond part; tv_nsec stays below 10^9, so 2 s and 5 ns give
    // 2000000005.
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

std::uint64_t AirPlayClock::toNanoseconds(std::uint64_t raw) {
    const TimeBase& base = timeBase();
    // The product is taken in 128 bits so a large raw value cannot wrap before the division. A
    // zero denominator is treated as 1, and with the 1/1 ratio the raw value comes back unchanged.
    unsigned __int128 scaled = static_cast<unsigned __int128>(raw) * base.numerator /
                               (base.denominator ? base.denominator : 1);
    if (scaled > std::numeric_limits<std::uint64_t>::max()) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(scaled);
}

}  // namespace velmora
