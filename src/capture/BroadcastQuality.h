#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace velmora {

/// @brief The broadcast quality preset, persisted and compared by its raw string. `auto` is a
/// C++ keyword, so that case is spelled `auto_` (raw value "auto").
enum class BroadcastQuality { auto_, low, mid, high };

inline constexpr std::array<BroadcastQuality, 4> allBroadcastQualities{
    BroadcastQuality::auto_, BroadcastQuality::low, BroadcastQuality::mid, BroadcastQuality::high};

constexpr std::string_view rawValue(BroadcastQuality quality) {
    switch (quality) {
        case BroadcastQuality::auto_:
            return "auto";
        case BroadcastQuality::low:
            return "low";
        case BroadcastQuality::mid:
            return "mid";
        case BroadcastQuality::high:
            return "high";
    }
    return "high";
}

constexpr std::optional<BroadcastQuality> broadcastQualityFromRawValue(std::string_view raw) {
    for (BroadcastQuality quality : allBroadcastQualities) {
        if (rawValue(quality) == raw) return quality;
    }
    return std::nullopt;
}

/// The label shown to the teacher.
constexpr std::string_view label(BroadcastQuality quality) {
    switch (quality) {
        case BroadcastQuality::auto_:
            return "自動";
        case BroadcastQuality::low:
            return "低";
        case BroadcastQuality::mid:
            return "中";
        case BroadcastQuality::high:
            return "高";
    }
    return "高";
}

}  // namespace velmora
