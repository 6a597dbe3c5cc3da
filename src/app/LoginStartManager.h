#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace velmora {

/// @brief Why start at login could not be switched. description() is the text shown after
/// "自動啟動設定失敗：".
struct LoginStartError {
    enum class Kind { noExecutable, fileSystem };
    Kind kind = Kind::fileSystem;
    std::string message;  // the file system's own text

    static LoginStartError noExecutable() { return {Kind::noExecutable, {}}; }
    std::string description() const;
};

/// @brief Starts the console at login and keeps it running, through a per-user systemd unit
/// ("velmora-teacher.service" in the user's systemd folder) linked from
/// graphical-session.target.wants. The files are the setting: nothing is started, stopped or
/// reloaded in the running session; the change takes effect at the next login.
class LoginStartManager {
  public:
    static constexpr const char* fallbackLabel = "velmora-teacher";
    static constexpr const char* wantedBy = "graphical-session.target";
    /// Set in the unit's environment, so the updater knows the service manager will start
    /// the console again after an update.
    static constexpr const char* environmentMarker = "VELMORA_LOGIN_START";

    /// The unit's name without ".service": the program's identifier.
    static std::string label();
    /// ~/.config/systemd/user/<label>.service
    static std::filesystem::path unitURL();
    /// ~/.config/systemd/user/graphical-session.target.wants/<label>.service
    static std::filesystem::path wantsLinkURL();

    /// True when both the unit and its link exist. Never fails.
    static bool isEnabled();
    /// Writes the unit (atomically, replacing an earlier one) and its link.
    static std::optional<LoginStartError> enable();
    /// Removes the link and the unit; a missing unit is an error.
    static std::optional<LoginStartError> disable();

    /// The unit's text for the given program (ExecStart quoted for systemd).
    static std::string unitText(const std::filesystem::path& executable);

    /// Uses `configHome` instead of $XDG_CONFIG_HOME until reset with none (tests).
    static void setConfigHomeForTesting(std::optional<std::filesystem::path> configHome);
};

}  // namespace velmora
