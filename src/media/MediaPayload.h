#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "media/AudioFormatInfo.h"
#include "media/MediaMagic.h"
#include "platform/Bytes.h"

namespace velmora {

/// @brief An encoded video frame ("VLHV") taken apart: the access unit as stored (NAL units
/// with 4-byte length prefixes) and the parameter sets that travelled with it.
struct UnpackedH264Frame {
    Bytes annexB;
    bool key = false;
    std::optional<Bytes> sps;
    std::optional<Bytes> pps;

    bool operator==(const UnpackedH264Frame&) const = default;
};

/// @brief A raw audio packet ("VLAU") taken apart.
struct UnpackedAudio {
    Bytes pcm;
    AudioFormatInfo format;

    bool operator==(const UnpackedAudio&) const = default;
};

/// @brief The first sequence and picture parameter sets found in an H.264 byte stream.
struct ParameterSets {
    std::optional<Bytes> sps;
    std::optional<Bytes> pps;

    bool operator==(const ParameterSets&) const = default;
};

/// @brief The two payloads that travel unchanged inside every framing and over multicast: the
/// encoded video frame ("VLHV") and the raw audio packet ("VLAU"). Pure functions, any thread.
///
/// VLHV: magic, keyframe byte, SPS length (BE16), PPS length (BE16), SPS, PPS, access unit.
/// VLAU: magic, rate (LE32, whole Hz), channels (clamped to 255), bits, float, interleaved,
///       two zero bytes, PCM.
class MediaPayload {
  public:
    static constexpr std::string_view videoMagic = MediaMagic::encodedVideo;
    static constexpr std::string_view audioMagic = MediaMagic::rawAudio;
    static constexpr std::size_t videoHeaderSize = 9;
    static constexpr std::size_t audioHeaderSize = 14;
    /// Parameter sets longer than this cannot be described by the 16-bit length fields.
    static constexpr std::size_t maxParameterSetSize = 65'535;

    /// Builds the encoded video frame. A parameter set longer than 65 535 bytes cannot be
    /// described by its length field and is left out (the frame then carries none of that kind).
    static Bytes packH264Frame(ByteSpan accessUnit, bool key, std::optional<ByteSpan> sps,
                               std::optional<ByteSpan> pps);
    /// Nothing unless at least 10 bytes begin with "VLHV" and an access unit remains after the
    /// parameter sets. A parameter set whose bytes are not all present is treated as absent and
    /// reading stays where it was (receivers have always read it that way).
    static std::optional<UnpackedH264Frame> unpackH264Frame(ByteSpan data);

    static Bytes packAudio(ByteSpan pcm, const AudioFormatInfo& format);
    /// Nothing unless at least 15 bytes begin with "VLAU" and rate, channels and bits are non-zero.
    static std::optional<UnpackedAudio> unpackAudio(ByteSpan data);

    /// The first SPS (NAL type 7) and PPS (type 8) of a stream with 00 00 01 / 00 00 00 01
    /// start codes.
    static ParameterSets extractParameterSets(ByteSpan annexB);
    /// The same for a stream of NAL units each preceded by a 4-byte big-endian length; reading
    /// stops at a length that runs past the end.
    static ParameterSets extractParameterSetsFromAVCC(ByteSpan avcc);
    /// True when the NAL unit's type (low five bits of its first byte) is 7 or 8.
    static bool isParameterSetNAL(ByteSpan nal);
};

}  // namespace velmora
