/*
 * Builds and parses the VLHV video and VLAU audio payloads, and finds H.264 parameter sets in
 * Annex B or length-prefixed streams. Packing never fails, because out-of-range values are clamped
 * or dropped. Unpacking gives nothing for a short buffer, wrong magic or zero audio format fields.
 * Both parameter-set scanners go through noteNAL, which keeps the first set of each kind, and both
 * stop as soon as an SPS and a PPS are found.
 */
#include "media/MediaPayload.h"

#include <cmath>
#include <limits>

namespace velmora {

std::uint32_t wireSampleRate(double sampleRate) {
    // NaN, infinities, zero and negatives give 0, which unpackAudio and the APAU decoder reject;
    // 44099.5 rounds to 44100, and 5e9 saturates at 4294967295.
    if (!std::isfinite(sampleRate) || sampleRate <= 0) return 0;
    double rounded = std::round(sampleRate);  // halves away from zero
    if (rounded >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(rounded);
}

namespace {

std::optional<ByteSpan> usableParameterSet(std::optional<ByteSpan> set) {
    if (!set || set->size() > MediaPayload::maxParameterSetSize) return std::nullopt;
    return set;
}

// One parameter set of the VLHV header: present only when all its bytes are there; otherwise
// reading stays put and the bytes count towards the access unit.
std::optional<Bytes> readParameterSet(ByteSpan data, std::size_t& pos, std::size_t length) {
    // A zero length means the set is absent. With 20 bytes, pos 9 and length 15, only 11 bytes
    // remain, so the set is absent, pos stays 9, and those bytes are read as the next set or as
    // the access unit.
    if (length == 0 || length > data.size() - pos) return std::nullopt;
    Bytes set(data.begin() + static_cast<std::ptrdiff_t>(pos),
              data.begin() + static_cast<std::ptrdiff_t>(pos + length));
    pos += length;
    return set;
}

std::uint8_t nalType(ByteSpan nal) {
    // An empty span gives type 0, which matches neither SPS nor PPS.
    return nal.empty() ? 0 : (nal[0] & 0x1F);
}

// Remembers the first SPS and PPS offered.
void noteNAL(ParameterSets& sets, ByteSpan nal) {
    std::uint8_t type = nalType(nal);
    if (type == 7 && !sets.sps) sets.sps = Bytes(nal.begin(), nal.end());
    if (type == 8 && !sets.pps) sets.pps = Bytes(nal.begin(), nal.end());
}

// Position of the next 00 00 01 at or after `from`, or data.size().
std::size_t findStartCode(ByteSpan data, std::size_t from) {
    // The bound i + 3 <= size keeps the three-byte read inside the buffer; with fewer than three
    // bytes left, no start code is found.
    for (std::size_t i = from; i + 3 <= data.size(); ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return i;
    }
    return data.size();
}

}  // namespace

Bytes MediaPayload::packH264Frame(ByteSpan accessUnit, bool key, std::optional<ByteSpan> sps,
                                  std::optional<ByteSpan> pps) {
    sps = usableParameterSet(sps);
    pps = usableParameterSet(pps);
    std::size_t spsSize = sps ? sps->size() : 0;
    std::size_t ppsSize = pps ? pps->size() : 0;
    Bytes out;
    out.reserve(videoHeaderSize + spsSize + ppsSize + accessUnit.size());
    appendText(out, videoMagic);
    appendU8(out, key ? 1 : 0);
    // The casts cannot truncate, because usableParameterSet has already dropped any set over 65
    // 535 bytes.
    appendBE16(out, static_cast<std::uint16_t>(spsSize));
    appendBE16(out, static_cast<std::uint16_t>(ppsSize));
    if (sps) appendBytes(out, *sps);
    if (pps) appendBytes(out, *pps);
    appendBytes(out, accessUnit);
    return out;
}

std::optional<UnpackedH264Frame> MediaPayload::unpackH264Frame(ByteSpan data) {
    if (data.size() < videoHeaderSize + 1 || !hasMagic(data, videoMagic)) return std::nullopt;
    UnpackedH264Frame frame;
    frame.key = data[4] == 1;
    std::size_t spsLength = loadBE16(data.data() + 5);
    std::size_t ppsLength = loadBE16(data.data() + 7);
    std::size_t pos = videoHeaderSize;
    frame.sps = readParameterSet(data, pos, spsLength);
    frame.pps = readParameterSet(data, pos, ppsLength);
    // At least one access-unit byte must follow the parameter sets.
    if (pos >= data.size()) return std::nullopt;
    frame.annexB.assign(data.begin() + static_cast<std::ptrdiff_t>(pos), data.end());
    return frame;
}

Bytes MediaPayload::packAudio(ByteSpan pcm, const AudioFormatInfo& format) {
    Bytes out;
    out.reserve(audioHeaderSize + pcm.size());
    appendText(out, audioMagic);
    appendLE32(out, wireSampleRate(format.sampleRate));
    appendU8(out, static_cast<std::uint8_t>(format.channels > 255 ? 255 : format.channels));
    appendU8(out, format.bits);
    // Float and interleaved travel as bytes holding 0 or 1; unpackAudio treats only 1 as true.
    appendU8(out, format.isFloat ? 1 : 0);
    appendU8(out, format.interleaved ? 1 : 0);
    appendBE16(out, 0);
    appendBytes(out, pcm);
    return out;
}

std::optional<UnpackedAudio> MediaPayload::unpackAudio(ByteSpan data) {
    // Needs the 14 header bytes plus at least one PCM byte.
    if (data.size() < audioHeaderSize + 1 || !hasMagic(data, audioMagic)) return std::nullopt;
    std::uint32_t rate = loadLE32(data.data() + 4);
    std::uint8_t channels = data[8];
    std::uint8_t bits = data[9];
    if (rate == 0 || channels == 0 || bits == 0) return std::nullopt;
    UnpackedAudio audio;
    audio.format =
        AudioFormatInfo{static_cast<double>(rate), channels, bits, data[10] == 1, data[11] == 1};
    audio.pcm.assign(data.begin() + audioHeaderSize, data.end());
    return audio;
}

ParameterSets MediaPayload::extractParameterSets(ByteSpan annexB) {
    ParameterSets sets;
    std::size_t start = findStartCode(annexB, 0);
    while (start < annexB.size() && !(sets.sps && sets.pps)) {
        // For a four-byte start code, the search lands on its last three bytes, so either way the
        // NAL starts just after the 01; the leading zero is trimmed from the previous NAL below.
        std::size_t nalStart = start + 3;
        std::size_t next = findStartCode(annexB, nalStart);
        // The zero bytes before the next start code belong to it (4-byte start codes and
        // trailing zero padding); a NAL unit never ends in a zero byte.
        std::size_t nalEnd = next;
        while (nalEnd > nalStart && annexB[nalEnd - 1] == 0) --nalEnd;
        noteNAL(sets, annexB.subspan(nalStart, nalEnd - nalStart));
        start = next;
    }
    return sets;
}

ParameterSets MediaPayload::extractParameterSetsFromAVCC(ByteSpan avcc) {
    ParameterSets sets;
    ByteReader reader(avcc);
    while (reader.remaining() >= 4 && !(sets.sps && sets.pps)) {
        std::uint32_t length = *reader.be32();
        // A length larger than what remains ends the scan instead of reading past the end.
        auto nal = reader.bytes(length);
        if (!nal) break;
        noteNAL(sets, *nal);
    }
    return sets;
}

bool MediaPayload::isParameterSetNAL(ByteSpan nal) {
    std::uint8_t type = nalType(nal);
    return type == 7 || type == 8;
}

}  // namespace velmora
