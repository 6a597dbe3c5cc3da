#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "session/TransportMode.h"

namespace velmora {

class SettingsStore;

/// @brief The size of a room and the advice on its transport.
class DeviceLimit {
  public:
    /// The most machines the roster holds.
    static constexpr std::size_t currentLimit = 50;
    static constexpr std::string_view transportKey = "velmora.delta.transport";

    /// None within the limit, else the message that refuses the broadcast.
    static std::optional<std::string> check(std::size_t count);
    /// The stored mode; websocket when none or an unknown value is stored.
    static TransportMode transportMode(const SettingsStore& settings);
    static void setTransportMode(SettingsStore& settings, TransportMode mode);
    /// The advice shown beside the choice; it never changes the mode.
    static std::string transportRecommendation(std::size_t count);
};

}  // namespace velmora
