#include "app/LoginStartManager.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "app/BuildInfo.h"
#include "platform/AtomicFile.h"
#include "platform/Paths.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

struct Redirect {
    std::mutex mutex;
    std::optional<fs::path> configHome;  // guarded by mutex
};

Redirect& redirect() {
    static Redirect instance;
    return instance;
}

fs::path configHome() {
    std::lock_guard lock(redirect().mutex);
    return redirect().configHome.value_or(Paths::configHome());
}

fs::path userUnitFolder() {
    return configHome() / "systemd" / "user";
}

/// ExecStart's program, quoted: systemd expands "%" specifiers and "$" variables even inside
/// quotes, and reads C escapes there.
std::string quotedForSystemd(const std::string& path) {
    std::string out = "\"";
    for (unsigned char c : path) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '%':
                out += "%%";
                break;
            case '$':
                out += "$$";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char escaped[5];
                    std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
                    out += escaped;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

std::optional<fs::path> runningExecutable() {
    std::error_code ec;
    fs::path program = fs::read_symlink("/proc/self/exe", ec);
    if (ec || program.empty()) return std::nullopt;
    // After an in-place update the old file is gone and the kernel says so; the path itself
    // names the new program, which is the one to start at login.
    std::string text = program.string();
    constexpr std::string_view deleted = " (deleted)";
    if (text.ends_with(deleted)) text.resize(text.size() - deleted.size());
    return fs::path(text);
}

LoginStartError fileError(const std::string& what, int error) {
    return {LoginStartError::Kind::fileSystem, what + ": " + std::strerror(error)};
}

std::optional<LoginStartError> writeAtomically(const fs::path& path, const std::string& text) {
    if (auto failure = writeFileAtomically(path, text, 0644)) {
        return fileError(path.string(), failure->error);
    }
    return std::nullopt;
}

}  // namespace

std::string LoginStartError::description() const {
    return kind == Kind::noExecutable ? "無法定位 App 可執行檔" : message;
}

std::string LoginStartManager::label() {
    const std::string identifier = BuildInfo::teacherIdentifier;
    return identifier.empty() ? fallbackLabel : identifier;
}

fs::path LoginStartManager::unitURL() {
    return userUnitFolder() / (label() + ".service");
}

fs::path LoginStartManager::wantsLinkURL() {
    return userUnitFolder() / (std::string(wantedBy) + ".wants") / (label() + ".service");
}

bool LoginStartManager::isEnabled() {
    std::error_code ec;
    return fs::exists(unitURL(), ec) && fs::is_symlink(wantsLinkURL(), ec);
}

std::string LoginStartManager::unitText(const fs::path& executable) {
    // The launch-agent keys, as a user unit: the label names the unit; RunAtLoad is the
    // WantedBy link; KeepAlive is Restart=always, throttled to one start per 5 s; an
    // interactive process runs in the session's application slice. KillMode=process lets the
    // updater's restart script outlive the console it replaces.
    return "[Unit]\n"
           "Description=Velmora 教師端 (" +
           label() +
           ")\n"
           "PartOf=" +
           std::string(wantedBy) +
           "\n"
           "After=" +
           std::string(wantedBy) +
           "\n"
           "\n"
           "[Service]\n"
           "Type=exec\n"
           "ExecStart=" +
           quotedForSystemd(executable.string()) +
           "\n"
           "Restart=always\n"
           "RestartSec=5\n"
           "Slice=app.slice\n"
           "KillMode=process\n"
           "Environment=" +
           std::string(environmentMarker) +
           "=1\n"
           "\n"
           "[Install]\n"
           "WantedBy=" +
           std::string(wantedBy) + "\n";
}

std::optional<LoginStartError> LoginStartManager::enable() {
    const fs::path link = wantsLinkURL();
    std::error_code ec;
    fs::create_directories(link.parent_path(), ec);
    if (ec) return LoginStartError{LoginStartError::Kind::fileSystem, ec.message()};
    const auto executable = runningExecutable();
    if (!executable) return LoginStartError::noExecutable();

    const fs::path unit = unitURL();
    if (auto error = writeAtomically(unit, unitText(*executable))) return error;
    fs::remove(link, ec);
    ec.clear();
    fs::create_symlink(unit, link, ec);
    if (ec) return LoginStartError{LoginStartError::Kind::fileSystem, ec.message()};
    return std::nullopt;
}

std::optional<LoginStartError> LoginStartManager::disable() {
    std::error_code ignored;
    fs::remove(wantsLinkURL(), ignored);
    const fs::path unit = unitURL();
    if (::unlink(unit.c_str()) != 0) return fileError(unit.string(), errno);
    return std::nullopt;
}

void LoginStartManager::setConfigHomeForTesting(std::optional<fs::path> home) {
    std::lock_guard lock(redirect().mutex);
    redirect().configHome = std::move(home);
}

}  // namespace velmora
