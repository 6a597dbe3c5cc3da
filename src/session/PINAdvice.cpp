/*
 * Judges classroom PINs. A PIN is guessable when it is shorter than minimumLength characters or
 * holds only ASCII digits, and an empty PIN counts as guessable. Each warning returns text only
 * for a guessable PIN.
 */
#include "session/PINAdvice.h"

namespace velmora {

namespace {
std::size_t characterCount(std::string_view text) {
    std::size_t count = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx. Counting the other bytes gives code points,
    // so a two-character CJK PIN counts 2, not 6.
    for (unsigned char c : text) count += (c & 0xC0) != 0x80;  // UTF-8 lead bytes
    return count;
}
}  // namespace

bool PINAdvice::isGuessable(std::string_view pin) {
    const bool digitsOnly = pin.find_first_not_of("0123456789") == std::string_view::npos;
    return characterCount(pin) < minimumLength || digitsOnly;
}

std::optional<std::string> PINAdvice::warning(std::string_view pin) {
    if (!isGuessable(pin)) return std::nullopt;
    return "⚠️ 課堂 PIN 少於 8 個字元或只有數字，"
           "這樣的 PIN 可被猜出；請改用至少 8 個字元並含字母的 PIN";
}

std::optional<std::string> PINAdvice::consoleWarning(std::string_view pin) {
    if (!isGuessable(pin)) return std::nullopt;
    return "warning: the classroom PIN is shorter than 8 characters or digits only; such a PIN "
           "can be guessed (use at least 8 characters including letters)";
}

}  // namespace velmora
