#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

/// @brief How long a stress test runs. The raw value is also the identifier and the label.
enum class StressTestTarget : std::uint8_t { tenMinutes, twentyFourHours, fortyEightHours };

inline constexpr std::array<StressTestTarget, 3> allStressTestTargets{
    StressTestTarget::tenMinutes, StressTestTarget::twentyFourHours,
    StressTestTarget::fortyEightHours};

std::string_view rawValue(StressTestTarget target);
std::int64_t durationSeconds(StressTestTarget target);
/// "10m", "24h", "48h" (also the command line's values).
std::string_view shortLabel(StressTestTarget target);
std::optional<StressTestTarget> stressTestTargetFromShortLabel(std::string_view label);

/// @brief The test's state; the raw value is the text shown.
enum class StressTestState : std::uint8_t { idle, running, completed, stopped };

std::string_view rawValue(StressTestState state);

enum class EventLevel : std::uint8_t { info, success, warning, error };

/// "INFO", "PASS", "WARN", "FAIL".
std::string_view rawValue(EventLevel level);
/// The colour the dashboard gives the level: "blue", "green", "orange", "red".
std::string_view colorName(EventLevel level);

/// @brief One notable moment of a stress test.
struct StressTestEvent {
    std::string id;        // a fresh UUID
    double timestamp = 0;  // wall clock, Unix seconds
    EventLevel level = EventLevel::info;
    std::string message;

    /// The time stamp as "HH:mm:ss" in the local time zone.
    std::string timeString() const;
};

/// @brief The texts the stress test shows and writes.
struct StressTestFormat {
    /// "%02d:%02d:%02d" of whole hours, minutes and seconds; hours may pass 99, negative
    /// values count as 0.
    static std::string hms(double seconds);
    /// "%.1f MB" up to and including 1 GiB, "%.2f GB" above it.
    static std::string throughput(std::uint64_t bytes);
    /// Unix seconds in the local time zone as "yyyy-MM-dd HH:mm:ss" (with ".SSS" when asked).
    static std::string localDateTime(double unixSeconds, bool milliseconds);
    /// printf-style "%.1f".
    static std::string oneDecimal(double value);
};

}  // namespace velmora
