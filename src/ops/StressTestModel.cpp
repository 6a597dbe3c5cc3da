/*
 * Supplies the fixed facts of each test target, the text of states and event levels, and the time,
 * duration, size and number formats the stress test displays and logs. Target facts come from one
 * table indexed by the enum's order, while states and levels use switches that fall back to their
 * first value.
 */
#include "ops/StressTestModel.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace velmora {

namespace {

struct TargetFacts {
    std::string_view raw;
    std::int64_t seconds;
    std::string_view shortLabel;
};

// The rows must follow StressTestTarget's declaration order, because facts() indexes the table
// with the enum's numeric value.
constexpr std::array<TargetFacts, 3> targetFacts{{
    {"10 分鐘 (快速驗證)", 600, "10m"},
    {"24 小時連續廣播", 86'400, "24h"},
    {"48 小時極限壓測", 172'800, "48h"},
}};

const TargetFacts& facts(StressTestTarget target) {
    // There is no range check; only the three declared targets are valid here.
    return targetFacts[static_cast<std::size_t>(target)];
}

/// Splits Unix seconds into local calendar fields and whole milliseconds.
std::tm localFields(double unixSeconds, int& millis) {
    const double whole = std::floor(unixSeconds);
    // For example, 12.345 gives whole 12 and floor(345.0) = 345 ms.
    millis = static_cast<int>(std::floor((unixSeconds - whole) * 1000.0));
    // Guards against the product rounding up to 1000 when the fraction lies just below 1.
    if (millis > 999) millis = 999;
    const auto seconds = static_cast<std::time_t>(whole);
    std::tm fields{};
    localtime_r(&seconds, &fields);
    return fields;
}

}  // namespace

std::string_view rawValue(StressTestTarget target) {
    return facts(target).raw;
}

std::int64_t durationSeconds(StressTestTarget target) {
    return facts(target).seconds;
}

std::string_view shortLabel(StressTestTarget target) {
    return facts(target).shortLabel;
}

std::optional<StressTestTarget> stressTestTargetFromShortLabel(std::string_view label) {
    // Matching is exact and case-sensitive; an unknown label gives none.
    for (auto target : allStressTestTargets) {
        if (shortLabel(target) == label) return target;
    }
    return std::nullopt;
}

std::string_view rawValue(StressTestState state) {
    switch (state) {
        case StressTestState::idle:
            return "待命";
        case StressTestState::running:
            return "壓測運行中";
        case StressTestState::completed:
            return "壓測圓滿完成";
        case StressTestState::stopped:
            return "手動終止";
    }
    // Reached only for a value outside the enum; it falls back to the idle text.
    return "待命";
}

std::string_view rawValue(EventLevel level) {
    switch (level) {
        case EventLevel::info:
            return "INFO";
        case EventLevel::success:
            return "PASS";
        case EventLevel::warning:
            return "WARN";
        case EventLevel::error:
            return "FAIL";
    }
    return "INFO";
}

std::string_view colorName(EventLevel level) {
    switch (level) {
        case EventLevel::info:
            return "blue";
        case EventLevel::success:
            return "green";
        case EventLevel::warning:
            return "orange";
        case EventLevel::error:
            return "red";
    }
    return "blue";
}

std::string StressTestEvent::timeString() const {
    int millis = 0;
    const std::tm fields = localFields(timestamp, millis);
    char text[16];
    // The milliseconds are computed but left out here.
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", fields.tm_hour, fields.tm_min,
                  fields.tm_sec);
    return text;
}

std::string StressTestFormat::hms(double seconds) {
    const auto total =
        std::isfinite(seconds) && seconds > 0 ? static_cast<std::int64_t>(seconds) : 0;
    char text[32];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", static_cast<long long>(total / 3600),
                  static_cast<long long>(total % 3600 / 60), static_cast<long long>(total % 60));
    return text;
}

std::string StressTestFormat::throughput(std::uint64_t bytes) {
    constexpr std::uint64_t mebibyte = 1'048'576;
    constexpr std::uint64_t gibibyte = 1'073'741'824;
    char text[48];
    // Exactly 1 GiB still shows in MB ("1024.0 MB"); 1 GiB plus one byte shows "1.00 GB".
    if (bytes <= gibibyte) {
        std::snprintf(text, sizeof text, "%.1f MB",
                      static_cast<double>(bytes) / static_cast<double>(mebibyte));
    } else {
        std::snprintf(text, sizeof text, "%.2f GB",
                      static_cast<double>(bytes) / static_cast<double>(gibibyte));
    }
    return text;
}

std::string StressTestFormat::localDateTime(double unixSeconds, bool milliseconds) {
    int millis = 0;
    const std::tm fields = localFields(unixSeconds, millis);
    char text[48];
    const int length = std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d",
                                     fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday,
                                     fields.tm_hour, fields.tm_min, fields.tm_sec);
    // The ".SSS" suffix is written right after the date and time, so it needs a successful first
    // snprintf.
    if (milliseconds && length > 0) {
        std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length), ".%03d",
                      millis);
    }
    return text;
}

std::string StressTestFormat::oneDecimal(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

}  // namespace velmora
