#pragma once

#include <filesystem>

namespace velmora {

/// @brief The per-user folders of the XDG base-directory rules. None of them is created here.
class Paths {
public:
    static std::filesystem::path home();
    /// $XDG_CONFIG_HOME or ~/.config
    static std::filesystem::path configHome();
    /// $XDG_STATE_HOME or ~/.local/state
    static std::filesystem::path stateHome();
    /// $XDG_DATA_HOME or ~/.local/share
    static std::filesystem::path dataHome();
    /// $TMPDIR or /tmp
    static std::filesystem::path tempDirectory();
};

}  // namespace velmora
