#pragma once

// Internal to the protocol library (it exposes nlohmann::json, a private dependency): strict
// reading of the JSON objects of the control protocol.

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

/// Deepest nesting of arrays and objects that a control message may have. The protocol's own
/// documents nest two deep; the limit keeps a hostile peer's "[[[[..." cheap to refuse.
inline constexpr std::size_t maxJSONNesting = 64;

/// Parses text that must hold one JSON object. Anything else — malformed JSON, invalid UTF-8,
/// nesting deeper than maxJSONNesting, another top-level value — gives none. Never throws.
std::optional<nlohmann::json> parseJSONObject(std::string_view text);

/// A JSON number as an integer of type T: integers in range, and numbers written with a
/// fraction or exponent whose value is a whole number in range ("34.0"). Anything else
/// (1.5, a negative value for an unsigned field, 70000 for 16 bits, a string) gives none.
template <typename T>
std::optional<T> integerValue(const nlohmann::json& value) {
    using Limits = std::numeric_limits<T>;
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(Limits::max())) return std::nullopt;
        return static_cast<T>(number);
    }
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        if constexpr (Limits::is_signed) {
            if (number < static_cast<std::int64_t>(Limits::min()) ||
                number > static_cast<std::int64_t>(Limits::max())) {
                return std::nullopt;
            }
        } else {
            if (number < 0 || static_cast<std::uint64_t>(number) > Limits::max()) {
                return std::nullopt;
            }
        }
        return static_cast<T>(number);
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (!std::isfinite(number) || number != std::trunc(number)) return std::nullopt;
        // Bounds as exact powers of two: [min, 2^digits).
        const double upper = std::ldexp(1.0, Limits::digits);
        const double lower = Limits::is_signed ? -upper : 0.0;
        if (number < lower || number >= upper) return std::nullopt;
        return static_cast<T>(number);
    }
    return std::nullopt;
}

/// @brief Reads the fields of one JSON object with exact types. Required keys must be present;
/// optional ones may be missing or null. The first failure marks the reader failed, so a
/// payload reader reads every field and checks ok() once. Extra keys are ignored.
class JSONFieldReader {
  public:
    explicit JSONFieldReader(const nlohmann::json& object) : object(object) {}

    bool ok() const { return good; }

    std::string string(const char* key) { return required(key, &JSONFieldReader::asString); }
    std::optional<std::string> optionalString(const char* key) {
        return optional(key, &JSONFieldReader::asString);
    }
    bool boolean(const char* key) { return required(key, &JSONFieldReader::asBoolean); }
    std::optional<bool> optionalBoolean(const char* key) {
        return optional(key, &JSONFieldReader::asBoolean);
    }
    template <typename T>
    T integer(const char* key) {
        return required(key, &JSONFieldReader::asInteger<T>);
    }
    template <typename T>
    std::optional<T> optionalInteger(const char* key) {
        return optional(key, &JSONFieldReader::asInteger<T>);
    }
    /// Any JSON number, as a double.
    double number(const char* key) { return required(key, &JSONFieldReader::asNumber); }
    /// The raw value of a required key; null when missing (and the reader fails).
    const nlohmann::json* value(const char* key);

  private:
    static std::optional<std::string> asString(const nlohmann::json& v) {
        if (!v.is_string()) return std::nullopt;
        return v.get<std::string>();
    }
    static std::optional<bool> asBoolean(const nlohmann::json& v) {
        if (!v.is_boolean()) return std::nullopt;
        return v.get<bool>();
    }
    template <typename T>
    static std::optional<T> asInteger(const nlohmann::json& v) {
        return integerValue<T>(v);
    }
    static std::optional<double> asNumber(const nlohmann::json& v) {
        if (!v.is_number()) return std::nullopt;
        return v.get<double>();
    }

    template <typename T>
    T required(const char* key, std::optional<T> (*convert)(const nlohmann::json&)) {
        if (!good) return T{};
        const auto it = object.find(key);
        if (it == object.end()) return failed<T>();
        auto converted = convert(*it);
        if (!converted) return failed<T>();
        return std::move(*converted);
    }
    template <typename T>
    std::optional<T> optional(const char* key, std::optional<T> (*convert)(const nlohmann::json&)) {
        if (!good) return std::nullopt;
        const auto it = object.find(key);
        if (it == object.end() || it->is_null()) return std::nullopt;
        auto converted = convert(*it);
        if (!converted) good = false;
        return converted;
    }
    template <typename T>
    T failed() {
        good = false;
        return T{};
    }

    const nlohmann::json& object;
    bool good = true;
};

}  // namespace velmora
