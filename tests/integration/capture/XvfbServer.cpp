/*
 * Starts a private Xvfb and learns its display number: the binary is looked up in three fixed
 * directories and spawned with -displayfd pointing at a pipe. The number is then read back within
 * 15 seconds, and the pid is wrapped together with ":N". Stopping goes through one helper used by
 * both kill() and the destructor: it sends SIGTERM, waits about two seconds, then sends SIGKILL.
 */
#include "XvfbServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace velmora::testing {
namespace {

std::string findXvfb() {
    // PATH is not consulted; the first executable found in this order wins.
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
        std::filesystem::path candidate = std::filesystem::path(dir) / "Xvfb";
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

void stopProcess(pid_t pid) {
    // A pid of 0 (set by kill()) or a negative pid makes repeated stops do nothing.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    // 200 checks at 10 ms apart give the server about two seconds to exit after SIGTERM.
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        usleep(10'000);
    }
    ::kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

}  // namespace

std::unique_ptr<XvfbServer> XvfbServer::start(int width, int height,
                                              const std::vector<std::string>& extraArguments) {
    std::string program = findXvfb();
    if (program.empty()) return nullptr;
    int fds[2];
    // Both ends start close-on-exec, so the read end never reaches the child.
    if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    // The write end goes to the server, which prints its display number there when ready.
    fcntl(fds[1], F_SETFD, 0);

    std::vector<std::string> args = {
        program,      "-displayfd", std::to_string(fds[1]),
        "-screen",    "0",          std::to_string(width) + "x" + std::to_string(height) + "x24",
        "-nolisten",  "tcp",
        "-noreset",  // no reset (and loss of monitors) between clients
        "+extension", "RANDR"};
    args.insert(args.end(), extraArguments.begin(), extraArguments.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The server's stdout and stderr are discarded; its stdin is inherited.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its copy of the write end, so a server that exits gives EOF on the read end
    // instead of blocking until the deadline.
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        return nullptr;
    }

    std::string number;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        // Polls in 100 ms slices so the deadline is checked even while nothing arrives; poll
        // errors are retried the same way.
        if (poll(&p, 1, 100) <= 0) continue;
        char buffer[16];
        ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;  // the server exited
        number.append(buffer, static_cast<std::size_t>(n));
        // The number may arrive in pieces, so bytes are gathered until the newline shows up.
        if (number.find('\n') != std::string::npos) break;
    }
    close(fds[0]);
    while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
    // An empty number means a timeout or an early exit; for a reply such as "5\n", the display
    // becomes ":5".
    if (number.empty()) {
        stopProcess(pid);
        return nullptr;
    }
    return std::unique_ptr<XvfbServer>(new XvfbServer(pid, ":" + number));
}

XvfbServer::~XvfbServer() {
    kill();
}

void XvfbServer::kill() {
    stopProcess(process);
    // Zeroing the pid lets the destructor run after kill() without signalling again.
    process = 0;
}

}  // namespace velmora::testing
