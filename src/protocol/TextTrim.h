#pragma once

#include <string>
#include <string_view>

namespace velmora {

/// Removes white space and line breaks from both ends of UTF-8 text: the ASCII ones and the
/// Unicode space separators (U+0085, U+00A0, U+1680, U+2000–U+200A, U+2028, U+2029, U+202F,
/// U+205F, U+3000). Peers trim PINs and payload words with this same set, so a PIN typed with
/// an ideographic space still matches theirs.
std::string_view trimmedWhitespaceAndNewlines(std::string_view text);

/// ASCII lower-casing; enough for comparing with the protocol's ASCII words.
std::string asciiLowercased(std::string_view text);

}  // namespace velmora
