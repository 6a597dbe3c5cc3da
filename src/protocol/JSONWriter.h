#pragma once

// Internal to the protocol library: the compact JSON writer behind every encoded envelope and
// relay payload.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

/// True when the text is well-formed UTF-8 (no overlongs, surrogates or code points past
/// U+10FFFF). JSON text must be, so strings that are not make encoding fail.
bool isValidUTF8(std::string_view text);

/// @brief Writes one flat JSON object compactly, fields in call order. Strings are escaped as
/// the student peers' platform encoder does it: `"` and `\`, the control characters (\b \f \n
/// \r \t, the others as \u00xx) and `/` as `\/`; other characters, non-ASCII included, stay
/// raw UTF-8. A string that is not valid UTF-8 makes the whole object fail.
class JSONObjectWriter {
  public:
    JSONObjectWriter() { text.push_back('{'); }

    void string(std::string_view key, std::string_view value);
    /// Absent optionals are left out, never written as null.
    void optionalString(std::string_view key, const std::optional<std::string>& value) {
        if (value) string(key, *value);
    }
    void boolean(std::string_view key, bool value);
    void integer(std::string_view key, std::int64_t value);
    void unsignedInteger(std::string_view key, std::uint64_t value);
    /// Shortest text that reads back as the same double; NaN and infinities make it fail.
    void real(std::string_view key, double value);
    /// Text that is already JSON (a nested object or array written by another writer).
    void raw(std::string_view key, std::string_view json);
    void fail() { ok = false; }

    /// The object, or none when a value could not be written.
    std::optional<std::string> finish() &&;

  private:
    void key(std::string_view name);
    void appendString(std::string_view value);

    std::string text;
    bool first = true;
    bool ok = true;
};

}  // namespace velmora
