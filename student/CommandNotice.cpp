#include "CommandNotice.h"

#include <cstdlib>

namespace velmora {
namespace {

/// A peer's text for one line: at most 96 bytes, control characters
/// replaced, and no UTF-8 sequence cut in half.
std::string oneLine(const std::string& text) {
    std::string out = text.substr(0, 96);
    while (!out.empty() && out.size() < text.size() &&
           (static_cast<unsigned char>(text[out.size()]) & 0xC0) == 0x80) {
        out.pop_back();  // the cut fell inside a character: drop its beginning too
    }
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    }
    return out;
}

std::string brightness(const std::optional<std::string>& payload) {
    if (!payload) return "?";
    char* end = nullptr;
    const double level = std::strtod(payload->c_str(), &end);
    if (end == payload->c_str() || *end != '\0' || !(level >= 0 && level <= 1)) return "?";
    return std::to_string(static_cast<int>(level * 100)) + "%";
}

}  // namespace

std::optional<std::string> commandNotice(const CommandMessage& message) {
    switch (message.type) {
        case CommandType::shutdown:
            return "老師要求關機（參考學生端不會關機）";
        case CommandType::restart:
            return "老師要求重新啟動（參考學生端不會重新啟動）";
        case CommandType::launchApp:
            return "老師要求開啟應用程式：" + oneLine(message.payload.value_or(""));
        case CommandType::deleteAllFiles:
            return "老師要求清空 Documents 與 Downloads（參考學生端不會刪除任何檔案）";
        case CommandType::setBrightness:
            return "老師要求將亮度設為 " + brightness(message.payload);
        case CommandType::setAdminPassword:
            // Only that it came: the password stays in the message.
            return std::string("已收到管理員密碼（不顯示）");
        case CommandType::switchDisplay:
            return "老師切換了廣播的螢幕";
        default:
            return std::nullopt;
    }
}

}  // namespace velmora
