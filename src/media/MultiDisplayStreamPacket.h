#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "media/MediaMagic.h"
#include "platform/Bytes.h"

namespace velmora {

/// @brief The "APVD" multi-display video packet: one encoded frame of one of several displays.
///
/// Layout: magic, displayID (BE32), displayIndex, isKeyframe, ptsNanoseconds (BE64),
/// width (BE16), height (BE16), two reserved zero bytes, video data (possibly empty).
struct MultiDisplayStreamPacket {
    static constexpr std::string_view magic = MediaMagic::multiDisplay;
    static constexpr std::size_t headerSize = 24;

    std::uint32_t displayID = 0;
    std::uint8_t displayIndex = 0;
    bool isKeyframe = false;
    std::uint64_t ptsNanoseconds = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    Bytes videoData;

    bool operator==(const MultiDisplayStreamPacket&) const = default;

    Bytes pack() const;
    /// Nothing unless at least 24 bytes begin with "APVD"; the keyframe flag is true only for 1.
    static std::optional<MultiDisplayStreamPacket> unpack(ByteSpan data);
};

}  // namespace velmora
