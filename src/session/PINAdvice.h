#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

/// @brief Whether a classroom PIN is strong enough. The key students derive from it is one
/// SHA-256 of a fixed prefix and the PIN, so a short or all-digit PIN falls to an offline
/// search from one recorded message tag; the console warns wherever a PIN is set.
class PINAdvice {
  public:
    static constexpr std::size_t minimumLength = 8;

    /// True when the PIN is shorter than 8 characters or consists of digits only.
    static bool isGuessable(std::string_view pin);
    /// The activity-log warning for a guessable PIN; none for a strong one.
    static std::optional<std::string> warning(std::string_view pin);
    /// The same for standard error.
    static std::optional<std::string> consoleWarning(std::string_view pin);
};

}  // namespace velmora
