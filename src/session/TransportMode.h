#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora {

/// @brief How the broadcast reaches the students: one stream per student over its connection,
/// or one UDP multicast stream for the room. Stored by its raw value.
enum class TransportMode : std::uint8_t { websocket, udp };

inline constexpr std::array<TransportMode, 2> allTransportModes{TransportMode::websocket,
                                                                TransportMode::udp};

std::string_view rawValue(TransportMode mode);
std::optional<TransportMode> transportModeFromRawValue(std::string_view raw);
/// "WebSocket 單播" or "UDP 組播".
std::string_view label(TransportMode mode);
/// Above this many students multicast is recommended.
inline constexpr std::size_t transportModeRecommendAt = 5;

}  // namespace velmora
