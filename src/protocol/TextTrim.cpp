#include "protocol/TextTrim.h"

#include <cstddef>

namespace velmora {
namespace {

// Length of the white-space character that begins at text[at], or 0.
std::size_t whitespaceLengthAt(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) {
        return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0u;
    };
    const unsigned lead = byte(0);
    if (lead == 0x20 || (lead >= 0x09 && lead <= 0x0D)) return 1;
    if (lead == 0xC2) return (byte(1) == 0x85 || byte(1) == 0xA0) ? 2 : 0;
    if (lead == 0xE1) return (byte(1) == 0x9A && byte(2) == 0x80) ? 3 : 0;
    if (lead == 0xE2) {
        if (byte(1) == 0x80) {
            const unsigned last = byte(2);
            const bool space =
                (last >= 0x80 && last <= 0x8A) || last == 0xA8 || last == 0xA9 || last == 0xAF;
            return space ? 3 : 0;
        }
        return (byte(1) == 0x81 && byte(2) == 0x9F) ? 3 : 0;
    }
    if (lead == 0xE3) return (byte(1) == 0x80 && byte(2) == 0x80) ? 3 : 0;
    return 0;
}

// Length of the white-space character that ends just before text[end], or 0. A lead byte is
// never a continuation byte, so a match found this way is a whole character.
std::size_t whitespaceLengthBefore(std::string_view text, std::size_t end) {
    for (std::size_t length = 1; length <= 3 && length <= end; ++length) {
        if (whitespaceLengthAt(text.substr(0, end), end - length) == length) return length;
    }
    return 0;
}

}  // namespace

std::string_view trimmedWhitespaceAndNewlines(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t length = whitespaceLengthAt(text, begin);
        if (length == 0) break;
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        const std::size_t length = whitespaceLengthBefore(text, end);
        if (length == 0) break;
        end -= length;
    }
    return text.substr(begin, end - begin);
}

std::string asciiLowercased(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

}  // namespace velmora
