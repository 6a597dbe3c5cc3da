#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora {

/// @brief The node kinds of the classroom network; in JSON and payload words, the raw value.
enum class PeerNodeRole : std::uint8_t { teacher, relay, student };

inline constexpr std::array<PeerNodeRole, 3> allPeerNodeRoles{
    PeerNodeRole::teacher, PeerNodeRole::relay, PeerNodeRole::student};

constexpr std::string_view rawValue(PeerNodeRole role) {
    switch (role) {
        case PeerNodeRole::teacher:
            return "teacher";
        case PeerNodeRole::relay:
            return "relay";
        case PeerNodeRole::student:
            return "student";
    }
    return "student";
}

/// Exact, case-sensitive match of the raw value.
constexpr std::optional<PeerNodeRole> peerNodeRoleFromRawValue(std::string_view raw) {
    for (PeerNodeRole role : allPeerNodeRoles) {
        if (rawValue(role) == raw) return role;
    }
    return std::nullopt;
}

}  // namespace velmora
