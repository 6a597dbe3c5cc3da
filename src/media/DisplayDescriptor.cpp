/*
 * Formats a display's title, converts the descriptor to and from a flat JSON object, and hashes it
 * over the same seven fields that equality compares, so equal descriptors hash equal. Decoding
 * never throws: bad text, a missing key, or a value of the wrong type or range gives nothing.
 */
#include "media/DisplayDescriptor.h"

#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

namespace velmora {

namespace {

using Json = nlohmann::ordered_json;

// JSON numbers arrive as signed, unsigned or real; an integer field takes any of them that
// holds a whole number inside [low, high].
template <typename Int>
std::optional<Int> integerField(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return std::nullopt;
    constexpr auto low = std::numeric_limits<Int>::min();
    constexpr auto high = std::numeric_limits<Int>::max();
    if (it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        // Only the upper bound can fail for an unsigned JSON value: 4294967296 for a uint32_t
        // field is rejected.
        if (v > static_cast<std::uint64_t>(high)) return std::nullopt;
        return static_cast<Int>(v);
    }
    if (it->is_number_integer()) {
        auto v = it->get<std::int64_t>();
        // A negative number fails here for an unsigned target: -1 for "id" is below 0 and gives
        // nothing.
        if (v < static_cast<std::int64_t>(low) || v > static_cast<std::int64_t>(high)) {
            return std::nullopt;
        }
        return static_cast<Int>(v);
    }
    double v = it->get<double>();
    // A real number passes only when it is whole and in range: 3.0 becomes 3, while 3.5, NaN or
    // 1e20 for an int field give nothing.
    if (!std::isfinite(v) || std::trunc(v) != v || v < static_cast<double>(low) ||
        v > static_cast<double>(high)) {
        return std::nullopt;
    }
    return static_cast<Int>(v);
}

}  // namespace

// A 1920 by 1080 display named "HDMI-1" gives "HDMI-1 [1920x1080]".
std::string DisplayDescriptor::displayTitle() const {
    std::string title = name + " [" + std::to_string(width) + "x" + std::to_string(height) + "]";
    if (isPrimary) title += " (主螢幕)";
    return title;
}

std::string DisplayDescriptor::toJSON() const {
    // ordered_json keeps insertion order, so the keys come out in declaration order.
    Json json;
    json["id"] = id;
    json["index"] = index;
    json["name"] = name;
    json["width"] = width;
    json["height"] = height;
    json["isPrimary"] = isPrimary;
    json["scaleFactor"] = scaleFactor;
    // A name that is not valid UTF-8 is written with replacement characters instead of failing.
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<DisplayDescriptor> DisplayDescriptor::fromJSON(std::string_view text) {
    // With exceptions off, text that does not parse gives a discarded value, which is not an
    // object, so it is rejected at the next check.
    Json json = Json::parse(text.begin(), text.end(), nullptr, false);
    if (!json.is_object()) return std::nullopt;
    auto id = integerField<std::uint32_t>(json, "id");
    auto index = integerField<int>(json, "index");
    auto width = integerField<int>(json, "width");
    auto height = integerField<int>(json, "height");
    auto name = json.find("name");
    auto primary = json.find("isPrimary");
    auto scale = json.find("scaleFactor");
    // scaleFactor accepts any JSON number, whole or not, unlike the integer fields; keys beyond
    // the seven are ignored.
    if (!id || !index || !width || !height || name == json.end() || !name->is_string() ||
        primary == json.end() || !primary->is_boolean() || scale == json.end() ||
        !scale->is_number()) {
        return std::nullopt;
    }
    return DisplayDescriptor{*id,
                             *index,
                             name->get<std::string>(),
                             *width,
                             *height,
                             primary->get<bool>(),
                             scale->get<double>()};
}

}  // namespace velmora

std::size_t std::hash<velmora::DisplayDescriptor>::operator()(
    const velmora::DisplayDescriptor& display) const noexcept {
    std::size_t seed = 0;
    auto mix = [&seed](std::size_t value) {
        // Each step folds shifted copies of the seed into the new value, so the result depends on
        // the order in which the fields are mixed, not only on their values.
        seed ^= value + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2);
    };
    mix(std::hash<std::uint32_t>{}(display.id));
    mix(std::hash<int>{}(display.index));
    mix(std::hash<std::string>{}(display.name));
    mix(std::hash<int>{}(display.width));
    mix(std::hash<int>{}(display.height));
    mix(std::hash<bool>{}(display.isPrimary));
    mix(std::hash<double>{}(display.scaleFactor));
    return seed;
}
