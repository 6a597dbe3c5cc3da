#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

#include "platform/Bytes.h"

namespace velmora {

/// @brief The four-byte ASCII magics that open every media packet, and the header sizes a
/// receiver needs to tell the kinds apart by their first bytes.
struct MediaMagic {
    static constexpr std::string_view encodedVideo = "VLHV";
    static constexpr std::string_view rawAudio = "VLAU";
    static constexpr std::string_view wireFrame = "VLFR";
    static constexpr std::string_view tierPacket = "VLT2";
    static constexpr std::string_view multiDisplay = "APVD";
    static constexpr std::string_view airPlayAudio = "APAU";
    static constexpr std::string_view soundCast = "VLS2";

    static constexpr std::size_t tierHeaderSize = 17;
    static constexpr std::size_t soundCastHeaderSize = 16;
};

/// True when `data` begins with the four bytes of `magic`.
inline bool hasMagic(ByteSpan data, std::string_view magic) {
    return data.size() >= magic.size() && std::memcmp(data.data(), magic.data(), magic.size()) == 0;
}

/// True when `data` holds `magic` at `offset` (false when it is too short).
inline bool hasMagicAt(ByteSpan data, std::size_t offset, std::string_view magic) {
    return data.size() >= offset && hasMagic(data.subspan(offset), magic);
}

}  // namespace velmora
