#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

/// @brief One capturable display: what the display list, the capture and the dashboard share.
/// Identified by `id`; equal and hashed over all fields. Its JSON form uses the field names as
/// keys, all seven required when decoding.
struct DisplayDescriptor {
    std::uint32_t id = 0;  // the system display identifier
    int index = 0;         // position in the list of displays
    std::string name;
    int width = 0;   // pixels
    int height = 0;  // pixels
    bool isPrimary = false;
    double scaleFactor = 1.0;  // backing scale, pixels per point

    bool operator==(const DisplayDescriptor&) const = default;

    /// name + " [" + width + "x" + height + "]", and " (主螢幕)" for the primary display.
    std::string displayTitle() const;

    /// Compact JSON with the keys in declaration order.
    std::string toJSON() const;
    /// Nothing unless the text is a JSON object with all seven keys of the right types.
    static std::optional<DisplayDescriptor> fromJSON(std::string_view json);
};

}  // namespace velmora

template <>
struct std::hash<velmora::DisplayDescriptor> {
    std::size_t operator()(const velmora::DisplayDescriptor& display) const noexcept;
};
