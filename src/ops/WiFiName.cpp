/*
 * Finds the Wi-Fi name without NetworkManager and turns raw SSID bytes into display text.
 * wirelessInterfaces lists the entries under sysClassNet that have a "wireless" entry.
 * fetchSSIDFromIw then runs `iw dev IF link` on each of them in sorted order. parseIwLinkSSID
 * takes the first "SSID:" line, undoes iw's \xNN escapes and passes the bytes through ssidText, so
 * NetworkManager's byte arrays and iw's text end up in the same form. getCurrentSSID tries
 * NetworkManager, then iw, then fallbackName. No state is kept between calls.
 */
#include <algorithm>
#include <chrono>
#include <system_error>

#include "ops/ToolProcess.h"
#include "ops/WiFiMonitor.h"

namespace velmora {
namespace {

// `iw dev IF link` answers at once from the kernel; a tool that hangs is abandoned.
constexpr std::chrono::milliseconds iwTimeout{1000};

// Returns a view into the same buffer, so it must not outlive the text; empty or all-blank input
// gives an empty view.
std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

/// Length of the well-formed UTF-8 sequence at `i`, or 0.
std::size_t utf8SequenceLength(ByteSpan text, std::size_t i) {
    // Example: bytes C3 A9 match the two-byte lead, code starts at 0x03 and becomes (0x03 << 6) |
    // 0x29 = 0xE9, which is at least min 0x80, so the length is 2.
    const std::uint8_t lead = text[i];
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    std::uint32_t min = 0;
    std::uint32_t code = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, min = 0x80, code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, min = 0x800, code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, min = 0x10000, code = lead & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the span counts as malformed rather than being read past
    // the end.
    if (i + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((text[i + k] & 0xC0) != 0x80) return 0;
        code = (code << 6) | (text[i + k] & 0x3F);
    }
    // Rejects overlong forms (C0 80 decodes to 0, below min 0x80), values above U+10FFFF and
    // UTF-16 surrogate values.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

bool isDisplayableUtf8(ByteSpan text) {
    for (std::size_t i = 0; i < text.size();) {
        // Checked only at sequence starts; continuation bytes are all 0x80 or above.
        if (text[i] < 0x20 || text[i] == 0x7F) return false;
        const std::size_t length = utf8SequenceLength(text, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/// Undoes iw's escaping: it prints bytes outside printable ASCII, a backslash, and spaces at
/// either end as \xNN.
Bytes unescapeIw(std::string_view text) {
    Bytes out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A backslash not followed by 'x' and two hex digits is kept as a literal byte: "a\x20b"
        // gives a, 0x20, b, while a trailing "\x4" stays as it is.
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            const int high = hexDigit(text[i + 2]);
            const int low = hexDigit(text[i + 3]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<std::uint8_t>(high * 16 + low));
                // Together with the loop's ++ this skips all four characters of the escape.
                i += 3;
                continue;
            }
        }
        out.push_back(static_cast<std::uint8_t>(text[i]));
    }
    return out;
}

bool usableName(const std::string& name) {
    return !name.empty() && name != WiFiMonitor::hiddenName;
}

/// Kernel interface names: at most 15 bytes, no '/' or white space; one that starts with '-'
/// would read as an option to the tool.
bool plausibleInterfaceName(const std::string& name) {
    // The 15-byte limit matches the kernel's interface name length; "." and ".." are directory
    // entries, not interfaces.
    if (name.empty() || name.size() > 15 || name.front() == '-' || name == "." || name == "..") {
        return false;
    }
    return std::none_of(name.begin(), name.end(), [](char c) {
        return c == '/' || c == ' ' || c == '\t' || c == '\n' || c == ':';
    });
}

}  // namespace

std::string WiFiMonitor::ssidText(ByteSpan ssid) {
    // Valid printable UTF-8 passes unchanged; otherwise every non-ASCII byte is escaped
    // separately, even inside well-formed sequences.
    if (isDisplayableUtf8(ssid)) return std::string(ssid.begin(), ssid.end());
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t byte : ssid) {
        // A backslash is escaped as \x5c, so a literal backslash in a name cannot be read as the
        // start of an escape.
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            text.push_back(static_cast<char>(byte));
        } else {
            text += "\\x";
            text.push_back(digits[byte >> 4]);
            text.push_back(digits[byte & 0x0F]);
        }
    }
    return text;
}

std::optional<std::string> WiFiMonitor::parseIwLinkSSID(std::string_view output) {
    constexpr std::string_view prefix = "SSID:";
    while (!output.empty()) {
        const auto end = output.find('\n');
        const std::string_view line = trim(output.substr(0, end));
        output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
        // Only the first "SSID:" line counts; when its name is unusable the search stops there.
        if (line.substr(0, prefix.size()) != prefix) continue;
        // Example: "\tSSID: caf\xc3\xa9" is trimmed to "caf\xc3\xa9" and unescaped to bytes ending
        // C3 A9, which is valid UTF-8, so the result is "café".
        std::string name = ssidText(unescapeIw(trim(line.substr(prefix.size()))));
        if (!usableName(name)) return std::nullopt;
        return name;
    }
    return std::nullopt;
}

std::vector<std::string> WiFiMonitor::wirelessInterfaces(const std::filesystem::path& sysClassNet) {
    std::vector<std::string> names;
    std::error_code error;
    // Any error ends the listing with the names found so far; a missing folder gives an empty
    // list.
    for (std::filesystem::directory_iterator it(sysClassNet, error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        std::error_code missing;
        // A failed exists check counts as not wireless.
        if (plausibleInterfaceName(name) &&
            std::filesystem::exists(it->path() / "wireless", missing)) {
            names.push_back(name);
        }
    }
    // Sorted so the first usable answer does not depend on directory order.
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<std::string> WiFiMonitor::fetchSSIDFromIw(const WiFiSources& sources) {
    const auto interfaces = wirelessInterfaces(sources.sysClassNet);
    if (interfaces.empty()) return std::nullopt;
    for (const auto& interface : interfaces) {
        const auto output =
            runToolOutput({sources.iwTool.string(), "dev", interface, "link"}, iwTimeout);
        // A start failure, a timeout or an abnormal exit skips to the next interface.
        if (!output) continue;
        if (auto name = parseIwLinkSSID(*output)) return name;
    }
    return std::nullopt;
}

std::string WiFiMonitor::getCurrentSSID() {
    return getCurrentSSID(WiFiSources{});
}

std::string WiFiMonitor::getCurrentSSID(const WiFiSources& sources) {
    if (auto name = fetchSSIDFromNetworkManager(sources)) return *name;
    if (auto name = fetchSSIDFromIw(sources)) return *name;
    return fallbackName;
}

}  // namespace velmora
