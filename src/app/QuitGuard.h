#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

/// @brief Why the admin password could not be set; description() is the text shown.
enum class QuitError { weakPassword, oldPasswordMismatch };
std::string_view description(QuitError error);

/// @brief The dialogs the quit guard shows. The window supplies modal message boxes; tests
/// supply scripted answers.
class QuitPrompts {
  public:
    virtual ~QuitPrompts() = default;
    /// A warning with one button "好".
    virtual void showWarning(const std::string& title, const std::string& message) = 0;
    /// A critical alert with one button "好".
    virtual void showCritical(const std::string& title, const std::string& message) = 0;
    /// The password prompt: the typed text after "退出", none after "取消".
    virtual std::optional<std::string> askPassword(const std::string& title,
                                                   const std::string& message) = 0;
};

/// @brief Makes the console hard to close by accident or by a student at the teacher's desk:
/// quitting needs the admin password, and without one the user cannot quit at all. A system
/// log-out, restart or shut-down, SIGTERM and the updater's restart pass without a password.
/// The record lives in the process's settings store; everything runs on the main thread.
class QuitGuard {
  public:
    static constexpr std::string_view hashKey = "quit.adminPasswordHash";
    static constexpr std::string_view saltKey = "quit.adminPasswordSalt";
    static constexpr std::string_view appName = "Velmora 教師端";
    static constexpr std::string_view noPasswordMessage =
        "尚未設定管理員密碼。\n請先在主視窗「進階設定 → 管理員密碼」設定，才能退出。";
    static constexpr std::size_t minimumLength = 8;

    static bool isAuthorizedToQuit();
    static void authorizeQuit();
    /// The system is logging out, restarting or shutting down (logind, the session manager,
    /// SIGTERM): every later quit passes.
    static void noteSystemPowerOff();
    static bool isSystemPowerOffRequest();
    /// Back to the start state (tests).
    static void resetForTesting();

    static bool hasPassword();
    /// Stores a new record; an existing one must be confirmed with the old password.
    static std::optional<QuitError> setPassword(const std::string& password,
                                                const std::optional<std::string>& oldPassword);
    /// Checks the typed password; a legacy record that matches is upgraded in place.
    static bool verify(const std::string& password);

    using Verifier = std::function<bool(const std::string&)>;
    static bool shouldAllowQuit(std::string_view name, bool hasConfigured, const Verifier& verifier,
                                std::string_view message, QuitPrompts& prompts);
    static bool verifyWithPrompt(std::string_view name, const Verifier& verifier,
                                 QuitPrompts& prompts);
    /// shouldAllowQuit with the console's own arguments; authorises the quit when it passes.
    static bool requestQuit(QuitPrompts& prompts);
};

}  // namespace velmora
