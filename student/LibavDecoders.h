#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/Bytes.h"

// Decoders on libavcodec's own H.264 and AAC decoders: the reference student decodes what it
// receives with them, and tests check the encoders' output with an implementation independent
// of the encoders.
namespace velmora::av {

/// The NAL unit types of a 4-byte length-prefixed access unit, in order; nothing when the
/// lengths do not cover the bytes exactly.
std::optional<std::vector<int>> nalTypes(ByteSpan accessUnit);

/// entropy_coding_mode_flag of a bare PPS NAL unit (1 = CABAC).
std::optional<bool> ppsUsesCabac(ByteSpan pps);

struct DecodedPicture {
    int width = 0;
    int height = 0;
    bool keyFrame = false;
    int colorPrimaries = 0;  // AVColorPrimaries
    int colorTransfer = 0;   // AVColorTransferCharacteristic
    int colorSpace = 0;      // AVColorSpace
    int profile = 0;         // FF_PROFILE_H264_*
    /// The decoder concealed errors in it (a missing reference, damaged slices).
    bool corrupt = false;
    std::vector<std::uint8_t> luma;  // width * height, no padding; empty without keepLuma
};

/// The three planes of a decoded 4:2:0 picture, valid only during the call that hands them over.
struct PictureView {
    int width = 0;
    int height = 0;
    const std::uint8_t* planes[3] = {};
    int strides[3] = {};
    /// The sender's monotonic clock when the frame was packed; 0 when its road carries none.
    std::uint64_t timestampUs = 0;
};

/// @brief Decodes a stream of access units as a receiver does: bare SPS/PPS (when given)
/// before the unit, each turned into Annex B.
class H264Decoder {
  public:
    /// `keepLuma` false: pictures carry their description only (no copy of the pixels).
    explicit H264Decoder(bool keepLuma = true);
    ~H264Decoder();
    H264Decoder(const H264Decoder&) = delete;
    H264Decoder& operator=(const H264Decoder&) = delete;

    /// Every decoded 4:2:0 picture is also shown to `sink` (on the decoding thread).
    void setPictureSink(std::function<void(const PictureView&)> sink);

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

/// Keeps libavcodec's own messages about damaged input off the standard error.
void quietLibraryLog();

/// Peak signal-to-noise ratio of two equally sized 8-bit planes, in dB.
double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b);

/// @brief Decodes raw AAC access units (no ADTS) described by an AudioSpecificConfig.
class AacDecoder {
  public:
    explicit AacDecoder(ByteSpan audioSpecificConfig);
    ~AacDecoder();
    AacDecoder(const AacDecoder&) = delete;
    AacDecoder& operator=(const AacDecoder&) = delete;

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

}  // namespace velmora::av
