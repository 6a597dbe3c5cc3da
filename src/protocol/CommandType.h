/*
 * Defines the closed set of control-message types, the text each type has on the wire, and lookups
 * in both directions. rawValue indexes a table by the enumerator's number, so the table and the
 * enum must list all 25 types in the same order. commandTypeFromRawValue walks every type and
 * compares the texts exactly. requiresClassroomPIN marks the two types that the receive path
 * refuses when no PIN is set.
 */
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora {

/// @brief The closed set of control-message types. Only the raw value travels on the wire and
/// it is matched exactly (case-sensitive): any other text makes the whole message undecodable.
enum class CommandType : std::uint8_t {
    // The enumerators take the values 0 upward in this order. Both tables index by that number, so
    // inserting a type shifts every later entry and the raw-value table must change in the same
    // place.
    hello,
    helloAck,
    lock,
    unlock,
    shutdown,
    restart,
    launchApp,
    deleteAllFiles,
    wipeResult,
    setAdminPassword,
    setBrightness,
    streamStart,
    streamFrame,
    streamStop,
    switchDisplay,
    requestKeyframe,
    relayRegister,
    relayAssign,
    relayTelemetry,
    relayDegrade,
    multicastProbeStart,
    multicastProbeReport,
    multicastProbeStop,
    ping,
    pong,
};

namespace detail {
// Indexed by the enumerator's value; the order is the wire table's order.
inline constexpr std::array<std::string_view, 25> commandTypeRawValues{"hello",
                                                                       "helloAck",
                                                                       "lock",
                                                                       "unlock",
                                                                       "shutdown",
                                                                       "restart",
                                                                       "launchApp",
                                                                       "deleteAllFiles",
                                                                       "wipeResult",
                                                                       "setAdminPassword",
                                                                       "setBrightness",
                                                                       "streamStart",
                                                                       "streamFrame",
                                                                       "streamStop",
                                                                       "switchDisplay",
                                                                       "requestKeyframe",
                                                                       "relayRegister",
                                                                       "relayAssign",
                                                                       "relayTelemetry",
                                                                       "relayDegrade",
                                                                       "multicastProbeStart",
                                                                       "multicastProbeReport",
                                                                       "multicastProbeStop",
                                                                       "ping",
                                                                       "pong"};
}  // namespace detail

// Built by casting 0 through 24, so it covers every enumerator only while the enum holds exactly
// 25 types.
inline constexpr std::array<CommandType, 25> allCommandTypes = [] {
    std::array<CommandType, 25> all{};
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<CommandType>(i);
    return all;
}();
// Catches a type appended after pong without enlarging the arrays: the last entry would then no
// longer be pong.
static_assert(allCommandTypes.back() == CommandType::pong);

// Plain array indexing, valid for every declared enumerator.
constexpr std::string_view rawValue(CommandType type) {
    return detail::commandTypeRawValues[static_cast<std::size_t>(type)];
}

// A linear scan over all 25 texts. The match is case-sensitive, so "Hello" or " hello" gives none.
constexpr std::optional<CommandType> commandTypeFromRawValue(std::string_view raw) {
    for (CommandType type : allCommandTypes) {
        if (rawValue(type) == raw) return type;
    }
    return std::nullopt;
}

/// The high-risk types: without a classroom PIN a received one is refused (fail-closed).
constexpr bool requiresClassroomPIN(CommandType type) {
    // Only these two types; every other type is accepted without a PIN once verify passes.
    return type == CommandType::deleteAllFiles || type == CommandType::setAdminPassword;
}

}  // namespace velmora
