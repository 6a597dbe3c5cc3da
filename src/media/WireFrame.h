#pragma once

#include <string_view>

#include "media/MediaMagic.h"
#include "platform/Bytes.h"

namespace velmora {

/// @brief What a finished video message is: H.264 or some other payload (JPEG and the like,
/// always counted as keyframe so queues never drop it as a delta).
struct WireFrameKind {
    bool isKeyframe = false;
    bool isH264 = false;

    bool operator==(const WireFrameKind&) const = default;
};

/// @brief A frame wrapped for a directly served student, with its classification.
struct PackedWireFrame {
    Bytes wire;
    bool isKeyframe = false;
    bool isH264 = false;
};

/// @brief The "VLFR" wire video frame: the magic followed by the frame unchanged, and the
/// classification of finished video messages ("VLFR" or "VLT2") by their inner "VLHV" header.
class WireFrame {
  public:
    static constexpr std::string_view magic = MediaMagic::wireFrame;
    static constexpr std::size_t headerSize = 4;

    /// Wraps `frame`; it counts as H.264 when longer than 4 bytes and beginning with "VLHV".
    static PackedWireFrame pack(ByteSpan frame);
    /// Classifies a "VLT2" packet or a "VLFR" frame by the "VLHV" frame inside it.
    static WireFrameKind inspect(ByteSpan wire);
};

}  // namespace velmora
