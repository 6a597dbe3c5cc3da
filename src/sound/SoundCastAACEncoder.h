#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "platform/Bytes.h"

namespace velmora {

/// @brief Turns blocks of 48 kHz stereo 16-bit PCM into single raw AAC access units (no ADTS)
/// for the sound broadcast, on libavcodec. Prefers AAC-ELD (480 frames, 96 kbit/s) when the
/// linked FFmpeg has an encoder for it, else AAC-LC (1024 frames, 128 kbit/s) on FFmpeg's
/// native encoder. Not thread-safe: used only on the sound capturer's queue.
class SoundCastAACEncoder {
  public:
    enum class Mode { aacELD, aacLC };

    static constexpr int sampleRate = 48'000;
    static constexpr int channelCount = 2;

    static constexpr int framesPerPacket(Mode mode) { return mode == Mode::aacELD ? 480 : 1024; }
    static constexpr int targetBitrate(Mode mode) {
        return mode == Mode::aacELD ? 96'000 : 128'000;
    }
    /// The sound packet flag of the mode: `flagAACELD` (4) or `flagAACLC` (8).
    static constexpr std::uint8_t packetFlag(Mode mode) { return mode == Mode::aacELD ? 4 : 8; }
    static constexpr std::string_view codecName(Mode mode) {
        return mode == Mode::aacELD ? "AAC-ELD" : "AAC-LC";
    }

    /// Tries AAC-ELD, then AAC-LC; null when neither can be opened. Logs the mode in use.
    static std::unique_ptr<SoundCastAACEncoder> make();
    /// Only the given mode (tests and benchmarks); null when it cannot be opened. Not logged.
    static std::unique_ptr<SoundCastAACEncoder> make(Mode mode);

    ~SoundCastAACEncoder();
    SoundCastAACEncoder(const SoundCastAACEncoder&) = delete;
    SoundCastAACEncoder& operator=(const SoundCastAACEncoder&) = delete;

    Mode mode() const { return encoderMode; }
    int framesPerPacket() const { return framesPerPacket(encoderMode); }
    std::uint8_t packetFlag() const { return packetFlag(encoderMode); }
    std::string_view codecName() const { return codecName(encoderMode); }

    /// One raw access unit for exactly `framesPerPacket()` frames of interleaved samples
    /// (left, right, ...). Nothing when the count is wrong, `interleavedPCM` is too short,
    /// the encoder is still priming, or encoding failed.
    ///
    /// FFmpeg's native AAC-LC encoder looks one frame ahead (its block-switching decision
    /// reads the start of the next frame), so the unit whose decoded audio holds input frame f
    /// is the one returned by the call given frame f + 2: an onset leaves the encoder
    /// 2049..3072 samples (42.7..64 ms) after it happened, one frame more than the MDCT
    /// itself needs. velmora-bench-aac prints this by the onset's place in its frame. (The
    /// block-switching decision needs only about 576 samples of the next frame: libvo-aacenc,
    /// which delays by just that much, holds an onset 1601..2624 samples, but codes music
    /// about 12 dB noisier at 128 kbit/s.)
    std::optional<Bytes> encodeFrame(std::span<const std::int16_t> interleavedPCM, int frameCount);
    /// Starts a fresh stream: the encoder's history and priming are discarded.
    void reset();

    /// The encoder's delay in samples: how far its first unit's audio trails the input.
    int codecDelaySamples() const;

  private:
    struct Codec;
    SoundCastAACEncoder(Mode mode, std::unique_ptr<Codec> codec);

    const Mode encoderMode;
    std::unique_ptr<Codec> codec;
};

}  // namespace velmora
