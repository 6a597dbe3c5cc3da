/*
 * Holds the process-wide quit state in two atomic flags and keeps the admin password record in the
 * shared settings store. requestQuit passes through shouldAllowQuit: a set flag allows the quit at
 * once; with a record, verifyWithPrompt asks for the password and checks it with verify; without
 * one, only a warning is shown. verify accepts modern and legacy records and rewrites a matching
 * legacy record in the modern form. Outside resetForTesting, the flags are only ever set to true.
 */
#include "app/QuitGuard.h"

#include <atomic>

#include "app/PasswordHasher.h"
#include "ops/DiagLog.h"
#include "platform/Settings.h"

namespace velmora {

namespace {

std::atomic<bool> authorized{false};
std::atomic<bool> powerOff{false};

/// User-perceived characters, approximated by code points: every UTF-8 lead byte counts.
std::size_t characterCount(std::string_view text) {
    std::size_t count = 0;
    for (unsigned char c : text) {
        // Continuation bytes have the form 10xxxxxx and are skipped; a four-character CJK password
        // takes 12 bytes but counts 4, which is below the minimum of 8.
        if ((c & 0xC0) != 0x80) ++count;
    }
    return count;
}

void storeRecord(SettingsStore& settings, const std::string& password) {
    settings.set(QuitGuard::hashKey, PasswordHasher::makeHash(password));
    // The legacy salt is dropped once a modern record is written, so a leftover salt cannot pair
    // with the new record.
    settings.remove(QuitGuard::saltKey);
}

}  // namespace

std::string_view description(QuitError error) {
    // Any value other than weakPassword gives the old-password text.
    return error == QuitError::weakPassword ? "密碼至少需要 8 個字元" : "舊密碼不正確";
}

bool QuitGuard::isAuthorizedToQuit() {
    return authorized.load();
}
void QuitGuard::authorizeQuit() {
    authorized.store(true);
}

void QuitGuard::noteSystemPowerOff() {
    // Setting both flags makes isAuthorizedToQuit true as well.
    powerOff.store(true);
    authorizeQuit();
}

bool QuitGuard::isSystemPowerOffRequest() {
    return powerOff.load();
}

void QuitGuard::resetForTesting() {
    authorized.store(false);
    powerOff.store(false);
}

bool QuitGuard::hasPassword() {
    return Settings::shared()->string(hashKey).has_value();
}

std::optional<QuitError> QuitGuard::setPassword(const std::string& password,
                                                const std::optional<std::string>& oldPassword) {
    if (characterCount(password) < minimumLength) return QuitError::weakPassword;
    // When no record exists yet, oldPassword is ignored.
    if (hasPassword() && (!oldPassword || !verify(*oldPassword))) {
        return QuitError::oldPasswordMismatch;
    }
    storeRecord(*Settings::shared(), password);
    DiagLog::log("QuitGuard: admin password record stored");
    return std::nullopt;
}

bool QuitGuard::verify(const std::string& password) {
    auto settings = Settings::shared();
    const auto stored = settings->string(hashKey);
    if (!stored) return false;
    // A modern record decides alone; there is no fallback to the legacy check.
    if (PasswordHasher::isModernHash(*stored)) return PasswordHasher::verify(password, *stored);
    const auto salt = settings->string(saltKey);
    if (!salt) return false;
    // A legacy record without its salt, or with a wrong password, fails before anything is
    // rewritten.
    if (!PasswordHasher::verifyLegacySHA256(password, bytesFromHex(*salt), *stored)) return false;
    storeRecord(*settings, password);
    DiagLog::log("QuitGuard: legacy admin password record upgraded");
    return true;
}

bool QuitGuard::shouldAllowQuit(std::string_view name, bool hasConfigured, const Verifier& verifier,
                                std::string_view message, QuitPrompts& prompts) {
    // The flags are checked first, so no dialog appears during a log-out or shut-down.
    if (isAuthorizedToQuit() || isSystemPowerOffRequest()) return true;
    if (hasConfigured) return verifyWithPrompt(name, verifier, prompts);
    prompts.showWarning("無法退出", std::string(message));
    return false;
}

bool QuitGuard::verifyWithPrompt(std::string_view name, const Verifier& verifier,
                                 QuitPrompts& prompts) {
    const std::string text = "「" + std::string(name) +
                             "」已啟用退出保護。\n請輸入密碼以允許退出。\n\n"
                             "（系統關機 / 重新啟動不受此限制）";
    const auto typed = prompts.askPassword("需要密碼才能退出", text);
    // Cancelling ends quietly, with no error alert.
    if (!typed) return false;
    if (verifier(*typed)) return true;
    prompts.showCritical("密碼錯誤", "無法退出。請再試一次。");
    return false;
}

bool QuitGuard::requestQuit(QuitPrompts& prompts) {
    const bool allowed =
        shouldAllowQuit(appName, hasPassword(), &QuitGuard::verify, noPasswordMessage, prompts);
    // The authorisation stays set, so later quit requests in this process pass without another
    // prompt.
    if (allowed) authorizeQuit();
    return allowed;
}

}  // namespace velmora
