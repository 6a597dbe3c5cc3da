/*
 * Resolves per-user folders from environment variables, falling back to paths under the home
 * folder.
 */
#include "platform/Paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace velmora {
namespace {

std::filesystem::path fromEnvironment(const char* name, const std::filesystem::path& fallback) {
    const char* value = std::getenv(name);
    // XDG rules: an empty or relative value is ignored.
    if (value && *value == '/') return value;
    return fallback;
}

}  // namespace

std::filesystem::path Paths::home() {
    // HOME is used when it is set and non-empty; otherwise the password-database entry for the
    // real user id is used, and /tmp when neither gives a folder.
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/tmp";
}

std::filesystem::path Paths::configHome() { return fromEnvironment("XDG_CONFIG_HOME", home() / ".config"); }

std::filesystem::path Paths::stateHome() {
    return fromEnvironment("XDG_STATE_HOME", home() / ".local" / "state");
}

std::filesystem::path Paths::dataHome() {
    return fromEnvironment("XDG_DATA_HOME", home() / ".local" / "share");
}

std::filesystem::path Paths::tempDirectory() { return fromEnvironment("TMPDIR", "/tmp"); }

}  // namespace velmora
