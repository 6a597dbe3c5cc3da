#pragma once

#include <cstddef>
#include <string_view>

#include "media/MediaMagic.h"
#include "media/WireFrame.h"
#include "platform/Bytes.h"

namespace velmora {

/// @brief One WebSocket connection to one peer (a student or a relay).
class PeerConnection {
  public:
    // ---- Wire-format constants and frame helpers (no instance needed, any thread) ----------
    // The layouts live in media/, shared with the multicast transport.

    static constexpr std::string_view frameMagic = MediaMagic::wireFrame;
    static constexpr std::string_view tier2Magic = MediaMagic::tierPacket;
    static constexpr std::size_t tier2HeaderSize = MediaMagic::tierHeaderSize;
    static constexpr std::string_view audioMagic = MediaMagic::rawAudio;
    static constexpr std::string_view soundCastMagic = MediaMagic::soundCast;
    static constexpr std::size_t soundCastHeaderSize = MediaMagic::soundCastHeaderSize;

    /// "VLFR" + the frame; H.264 when longer than 4 bytes and beginning with "VLHV".
    static PackedWireFrame packWireFrame(ByteSpan frame);
    /// Classifies a finished "VLT2" or "VLFR" video message by its inner "VLHV" frame.
    static WireFrameKind inspectWireFrame(ByteSpan wire);
};

}  // namespace velmora
