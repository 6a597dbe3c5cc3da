#include "ops/ToolProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace velmora {
namespace {

/// Closes a descriptor on every path out.
class Descriptor {
  public:
    explicit Descriptor(int value = -1) : fd(value) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd; }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

  private:
    int fd;
};

/// posix_spawn's attribute and file-action objects, released together.
struct SpawnSetup {
    SpawnSetup() {
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

/// Waits for the child to exit until the deadline; false when it is still running.
bool reapBy(pid_t child, std::chrono::steady_clock::time_point deadline, int& status) {
    for (;;) {
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) return true;
        if (done < 0 && errno != EINTR) return true;  // nothing left to wait for
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Output has ended, so the tool is about to exit; this rarely loops more than once.
        ::usleep(2000);
    }
}

/// Reads until end of file, the deadline or the cap; false when the deadline passed first.
bool readUntilExit(int fd, std::chrono::steady_clock::time_point deadline, std::size_t maxBytes,
                   std::string& output) {
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd wait{fd, POLLIN, 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return true;
        const std::size_t room = maxBytes - std::min(maxBytes, output.size());
        output.append(buffer, std::min(room, static_cast<std::size_t>(got)));
    }
}

}  // namespace

std::optional<std::string> runToolOutput(const std::vector<std::string>& argv,
                                         std::chrono::milliseconds timeout, std::size_t maxBytes) {
    if (argv.empty() || argv.front().empty() || argv.front().front() != '/') return std::nullopt;

    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
    Descriptor readEnd(ends[0]);
    Descriptor writeEnd(ends[1]);

    SpawnSetup setup;
    ::posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), 1);
    ::posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
    // The tool starts with default signal handling and nothing blocked, whatever this
    // process has set up for itself.
    sigset_t none;
    sigset_t defaults;
    ::sigemptyset(&none);
    ::sigemptyset(&defaults);
    ::sigaddset(&defaults, SIGPIPE);
    ::sigaddset(&defaults, SIGINT);
    ::sigaddset(&defaults, SIGTERM);
    ::posix_spawnattr_setsigmask(&setup.attributes, &none);
    ::posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    ::posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // A fixed environment: parsed output must not depend on the user's language.
    char localeC[] = "LC_ALL=C";
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* environment[] = {localeC, path, nullptr};

    pid_t child = -1;
    if (::posix_spawn(&child, args[0], &setup.actions, &setup.attributes, args.data(),
                      environment) != 0) {
        return std::nullopt;
    }
    writeEnd.reset();

    std::string output;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    if (readUntilExit(readEnd.get(), deadline, maxBytes, output) &&
        reapBy(child, deadline, status)) {
        return WIFEXITED(status) ? std::optional(std::move(output)) : std::nullopt;
    }
    ::kill(child, SIGKILL);
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return std::nullopt;
}

}  // namespace velmora
