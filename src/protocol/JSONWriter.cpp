/*
 * Builds one compact JSON object in a string. The constructor opens the brace, and each typed
 * setter adds a separating comma, the escaped key, a colon and its value. finish() closes the
 * brace and hands the text over. A string that fails the UTF-8 scan, a non-finite double or a call
 * to fail() clears the ok flag, and from then on finish() gives none, whatever else was appended.
 * The UTF-8 scan decodes every multi-byte sequence and rejects malformed, overlong, surrogate and
 * out-of-range ones.
 */
#include "protocol/JSONWriter.h"

#include <charconv>
#include <cmath>

namespace velmora {

bool isValidUTF8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned lead = *p;
        // A byte below 0x80 is always a whole ASCII character.
        if (lead < 0x80) {
            ++p;
            continue;
        }
        std::size_t length;
        std::uint32_t codePoint;
        // Leads 0xC0 and 0xC1 fall to the else branch because they could only start an overlong
        // two-byte form of an ASCII character. That is why two-byte sequences need no overlong
        // check below.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            codePoint = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            codePoint = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            codePoint = lead & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is invalid. This check runs before p[i] is
        // read, so the loop never reads past end.
        if (static_cast<std::size_t>(end - p) < length) return false;
        for (std::size_t i = 1; i < length; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits. For E2 82 AC: 0x2, then (0x2<<6)|0x02 = 0x82,
            // then (0x82<<6)|0x2C = 0x20AC.
            codePoint = (codePoint << 6) | (p[i] & 0x3F);
        }
        // A code point encoded with more bytes than it needs: a three-byte form below U+0800, or a
        // four-byte form below U+10000.
        const bool overlong =
            (length == 3 && codePoint < 0x800) || (length == 4 && codePoint < 0x10000);
        if (overlong || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
            return false;
        }
        p += length;
    }
    return true;
}

void JSONObjectWriter::key(std::string_view name) {
    // `first` stays true until one key is written, so every key except the first is preceded by a
    // comma.
    if (!first) text.push_back(',');
    first = false;
    // Keys go through the same UTF-8 check and escaping as values, so an invalid key also fails
    // the whole object.
    appendString(name);
    text.push_back(':');
}

void JSONObjectWriter::appendString(std::string_view value) {
    // On invalid text nothing is appended, not even the quotes. The text is then malformed, but
    // finish() refuses it anyway.
    if (!isValidUTF8(value)) {
        ok = false;
        return;
    }
    static constexpr char hexDigits[] = "0123456789abcdef";
    text.push_back('"');
    for (char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes of multi-byte characters are negative as char and reach the default branch. There
        // the unsigned byte is not below 0x20, so they are copied raw.
        switch (c) {
            case '"':
                text += "\\\"";
                break;
            case '\\':
                text += "\\\\";
                break;
            case '/':
                text += "\\/";
                break;
            case '\b':
                text += "\\b";
                break;
            case '\f':
                text += "\\f";
                break;
            case '\n':
                text += "\\n";
                break;
            case '\r':
                text += "\\r";
                break;
            case '\t':
                text += "\\t";
                break;
            default:
                if (byte < 0x20) {
                    text += "\\u00";
                    text.push_back(hexDigits[byte >> 4]);
                    text.push_back(hexDigits[byte & 0x0F]);
                } else {
                    text.push_back(c);
                }
        }
    }
    text.push_back('"');
}

void JSONObjectWriter::string(std::string_view name, std::string_view value) {
    key(name);
    appendString(value);
}

void JSONObjectWriter::boolean(std::string_view name, bool value) {
    key(name);
    text += value ? "true" : "false";
}

void JSONObjectWriter::integer(std::string_view name, std::int64_t value) {
    key(name);
    // 24 characters hold any int64: at most 19 digits plus a sign. to_chars therefore cannot run
    // out of room here.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    text.append(buffer, result.ptr);
}

void JSONObjectWriter::unsignedInteger(std::string_view name, std::uint64_t value) {
    key(name);
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    text.append(buffer, result.ptr);
}

void JSONObjectWriter::real(std::string_view name, double value) {
    key(name);
    // The key is already in the text when the value is refused. It does no harm, because clearing
    // ok discards the object.
    if (!std::isfinite(value)) {
        ok = false;
        return;
    }
    char buffer[32];
    // to_chars with no format gives the shortest text that reads back as the same double. 32
    // characters hold the longest such text, such as -2.2250738585072014e-308.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    text.append(buffer, result.ptr);
}

void JSONObjectWriter::raw(std::string_view name, std::string_view json) {
    key(name);
    // Appended as is; the caller must pass text that is already valid JSON.
    text += json;
}

std::optional<std::string> JSONObjectWriter::finish() && {
    // Callable only on an rvalue, as in std::move(writer).finish(), because the text is moved out.
    if (!ok) return std::nullopt;
    text.push_back('}');
    return std::move(text);
}

}  // namespace velmora
