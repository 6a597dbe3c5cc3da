/*
 * Implements the strict JSON entry point and the raw-value lookup of JSONFieldReader.
 * parseJSONObject first runs a cheap depth scan, then parses with exceptions turned off and keeps
 * the result only if it is an object. value() marks the reader failed on a missing key, as the
 * typed readers do.
 */
#include "protocol/JSONReader.h"

namespace velmora {
namespace {

// A cheap pass before parsing: counts bracket depth outside strings. Malformed text is left
// for the parser to refuse.
bool nestingWithinLimit(std::string_view text) {
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    // Brackets inside strings are not counted. For example, {"a":"[[\"["} has depth 1, because the
    // escaped quote does not end the string.
    for (char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                inString = true;
                break;
            case '[':
            case '{':
                // The 65th nested opener is refused before the parser ever runs.
                if (++depth > maxJSONNesting) return false;
                break;
            case ']':
            case '}':
                // Stray closers do not let the unsigned counter wrap; the parser refuses that text
                // later.
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
    return true;
}

}  // namespace

std::optional<nlohmann::json> parseJSONObject(std::string_view text) {
    if (!nestingWithinLimit(text)) return std::nullopt;
    try {
        // On malformed input this returns the parser's discarded value instead of throwing.
        auto parsed = nlohmann::json::parse(text.begin(), text.end(), nullptr,
                                            /*allow_exceptions=*/false);
        if (!parsed.is_object()) return std::nullopt;  // also the parser's "discarded" value
        return parsed;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

// Only presence is checked, not the value's type; the caller inspects the returned value itself.
const nlohmann::json* JSONFieldReader::value(const char* key) {
    if (!good) return nullptr;
    const auto it = object.find(key);
    if (it == object.end()) {
        good = false;
        return nullptr;
    }
    return &*it;
}

}  // namespace velmora
