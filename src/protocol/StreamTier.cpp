/*
 * Reads a tier from loose text: it trims, ASCII-lowercases, then accepts only each tier's digit or
 * name, so "\tPRIMARY" gives primary and "2" or "primary stream" gives none.
 */
#include "protocol/StreamTier.h"

#include "protocol/TextTrim.h"

namespace velmora {

std::optional<StreamTier> streamTierFromFlexibleString(std::string_view text) {
    const std::string word = asciiLowercased(trimmedWhitespaceAndNewlines(text));
    if (word == "0" || word == "primary") return StreamTier::primary;
    if (word == "1" || word == "secondary") return StreamTier::secondary;
    return std::nullopt;
}

}  // namespace velmora
