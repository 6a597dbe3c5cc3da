#include "app/SingleInstance.h"

#include "platform/Settings.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace velmora {

std::filesystem::path SingleInstance::defaultLockPath() {
    // Beside the settings: a console with its own settings folder (a test's) is its own user.
    return FileSettingsStore::defaultPath().parent_path() / "velmora-teacher.lock";
}

std::string SingleInstance::windowSocketName() {
    const auto where = std::hash<std::string>{}(defaultLockPath().string());
    char suffix[20];
    std::snprintf(suffix, sizeof suffix, "%08zx", where & 0xffffffffu);
    return "velmora-teacher-" + std::to_string(getuid()) + "-" + suffix;
}

SingleInstance::SingleInstance(std::filesystem::path lockFile) : file(std::move(lockFile)) {
    std::error_code ignored;
    std::filesystem::create_directories(file.parent_path(), ignored);
    const int handle = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (handle < 0) return;  // no lock possible: do not stand in the way of the console
    if (::flock(handle, LOCK_EX | LOCK_NB) == 0) {
        fd = handle;
        const std::string pid = std::to_string(getpid()) + "\n";
        if (::ftruncate(fd, 0) == 0 && ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
            // The number is only for the message of a refused start.
        }
        return;
    }
    char buffer[32] = {};
    const ssize_t n = ::pread(handle, buffer, sizeof buffer - 1, 0);
    if (n > 0) {
        char* end = nullptr;
        const long pid = std::strtol(buffer, &end, 10);
        if (end != buffer && pid > 0) otherPid = pid;
    }
    ::close(handle);
}

SingleInstance::~SingleInstance() {
    if (fd >= 0) ::close(fd);
}

std::string SingleInstance::refusalMessage() const {
    std::string text = "another Velmora teacher console is already running for this user";
    if (otherPid) text += " (pid " + std::to_string(*otherPid) + ")";
    return text +
           "; only one console per user may run, since two would both greet and "
           "command every student";
}

}  // namespace velmora
