#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora {

/// @brief The two streams of a broadcast: the full-quality primary stream (at least 1080p)
/// and the 720p secondary (simulcast) stream. On the wire it is the number 0 or 1.
enum class StreamTier : std::uint8_t { primary = 0, secondary = 1 };

inline constexpr std::array<StreamTier, 2> allStreamTiers{StreamTier::primary,
                                                          StreamTier::secondary};

constexpr std::uint8_t rawValue(StreamTier tier) {
    return static_cast<std::uint8_t>(tier);
}

constexpr std::optional<StreamTier> streamTierFromRawValue(std::uint64_t raw) {
    if (raw == 0) return StreamTier::primary;
    if (raw == 1) return StreamTier::secondary;
    return std::nullopt;
}

constexpr std::string_view label(StreamTier tier) {
    return tier == StreamTier::primary ? "primary" : "secondary";
}

/// Tolerant reading of a tier word: trimmed, any letter case; "0"/"primary", "1"/"secondary".
std::optional<StreamTier> streamTierFromFlexibleString(std::string_view text);

}  // namespace velmora
