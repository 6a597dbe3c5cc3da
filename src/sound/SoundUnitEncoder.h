#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/Bytes.h"

namespace velmora {

/// @brief What SoundCastCapturer needs of its AAC encoder: one access unit per call for
/// exactly `framesPerPacket()` frames of 48 kHz stereo 16-bit PCM. The production encoder
/// is SoundCastAACEncoder; tests drive the capturer's staging with stand-ins.
/// Used only on the capture queue.
class SoundUnitEncoder {
  public:
    virtual ~SoundUnitEncoder() = default;

    /// Frames per access unit: 480 for AAC-ELD, 1024 for AAC-LC.
    virtual int framesPerPacket() const = 0;
    /// The sound packet's flag for this profile (0x04 ELD, 0x08 LC).
    virtual std::uint8_t packetFlag() const = 0;
    /// "AAC-ELD" or "AAC-LC", for the session's log line.
    virtual std::string_view codecName() const = 0;
    /// One raw access unit, or nothing (still priming, or failed).
    virtual std::optional<Bytes> encodeFrame(std::span<const std::int16_t> interleavedPCM,
                                             int frameCount) = 0;
    /// Starts a fresh stream: the next unit does not depend on what came before.
    virtual void reset() = 0;
};

}  // namespace velmora
