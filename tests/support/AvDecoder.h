#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/Bytes.h"

// Decoders for tests, on libavcodec's own H.264 and AAC decoders: an implementation
// independent of the encoders under test checks what they produce.
namespace velmora::testing {

/// The NAL unit types of a 4-byte length-prefixed access unit, in order; nothing when the
/// lengths do not cover the bytes exactly.
std::optional<std::vector<int>> nalTypes(ByteSpan accessUnit);

/// entropy_coding_mode_flag of a bare PPS NAL unit (1 = CABAC).
std::optional<bool> ppsUsesCabac(ByteSpan pps);

struct DecodedPicture {
    int width = 0;
    int height = 0;
    bool keyFrame = false;
    int colorPrimaries = 0;          // AVColorPrimaries
    int colorTransfer = 0;           // AVColorTransferCharacteristic
    int colorSpace = 0;              // AVColorSpace
    int profile = 0;                 // FF_PROFILE_H264_*
    std::vector<std::uint8_t> luma;  // width * height, no padding
};

/// @brief Decodes a stream of access units as a receiver does: bare SPS/PPS (when given)
/// before the unit, each turned into Annex B.
class H264TestDecoder {
  public:
    H264TestDecoder();
    ~H264TestDecoder();
    H264TestDecoder(const H264TestDecoder&) = delete;
    H264TestDecoder& operator=(const H264TestDecoder&) = delete;

    /// The picture of this unit, or nothing when the decoder refuses it or holds it back.
    std::optional<DecodedPicture> decode(ByteSpan accessUnit, const std::optional<Bytes>& sps,
                                         const std::optional<Bytes>& pps);
    /// Ends the stream and returns a picture the decoder still held.
    std::optional<DecodedPicture> flush();

    /// A fresh decoder given only SPS, PPS and this unit.
    static std::optional<DecodedPicture> decodeAlone(ByteSpan accessUnit,
                                                     const std::optional<Bytes>& sps,
                                                     const std::optional<Bytes>& pps);

  private:
    struct State;
    std::unique_ptr<State> state;
};

/// Peak signal-to-noise ratio of two equally sized 8-bit planes, in dB.
double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b);

/// @brief Decodes raw AAC access units (no ADTS) described by an AudioSpecificConfig.
class AacTestDecoder {
  public:
    explicit AacTestDecoder(ByteSpan audioSpecificConfig);
    ~AacTestDecoder();
    AacTestDecoder(const AacTestDecoder&) = delete;
    AacTestDecoder& operator=(const AacTestDecoder&) = delete;

    bool isOpen() const;
    /// Interleaved float samples of one unit, or nothing when the decoder refuses it.
    std::optional<std::vector<float>> decode(ByteSpan unit);
    int sampleRate() const;
    int channels() const;

    /// AudioSpecificConfig of AAC-LC (object type 2) or AAC-ELD (39) at 48 kHz stereo, with
    /// 480-sample frames for ELD: what a receiver assumes from a sound packet's flag.
    static Bytes lcConfig48kStereo();
    static Bytes eldConfig48kStereo480();

  private:
    struct State;
    std::unique_ptr<State> state;
};

}  // namespace velmora::testing
