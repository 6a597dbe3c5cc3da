#include "app/DetachedProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora {
namespace {

/// Only async-signal-safe calls from here on: the parent may have other threads.
[[noreturn]] void runGrandchild(char* const* argv, int reportFd, int input) {
    if (int devnull = ::open("/dev/null", O_RDWR); devnull >= 0) {
        ::dup2(devnull, STDIN_FILENO);
        ::dup2(devnull, STDOUT_FILENO);
        ::dup2(devnull, STDERR_FILENO);
        if (devnull > STDERR_FILENO) ::close(devnull);
    }
    unsigned firstClosed = DetachedProcess::inputDescriptor;
    if (input >= 0) {
        constexpr int to = DetachedProcess::inputDescriptor;
        // The report pipe makes way for the input.
        if (reportFd == to) reportFd = ::fcntl(reportFd, F_DUPFD_CLOEXEC, to + 1);
        if (input == to) {
            ::fcntl(to, F_SETFD, 0);
        } else {
            ::dup2(input, to);  // without close-on-exec
        }
        firstClosed = to + 1;
    }
    // No other descriptor of the console (sockets, log handles) may live on in the script; the
    // report pipe closes at exec too, which tells the parent that exec succeeded.
    if (::close_range(firstClosed, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = static_cast<int>(firstClosed); fd < 4096; ++fd) {
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &defaults, nullptr);
    ::sigaction(SIGCHLD, &defaults, nullptr);

    ::execv(argv[0], argv);
    const int error = errno;
    [[maybe_unused]] auto n = ::write(reportFd, &error, sizeof error);
    ::_exit(127);
}

}  // namespace

std::optional<std::string> DetachedProcess::spawn(const std::vector<std::string>& arguments) {
    return spawn(arguments, -1);
}

std::optional<std::string> DetachedProcess::spawn(const std::vector<std::string>& arguments,
                                                  int input) {
    if (arguments.empty() || arguments.front().empty() || arguments.front().front() != '/') {
        return "not an absolute program path";
    }
    if (input >= 0 && input <= STDERR_FILENO) return "the input must not be a standard descriptor";
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::strerror(errno);

    const pid_t child = ::fork();
    if (child < 0) {
        const int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        return std::strerror(error);
    }
    if (child == 0) {
        // The middle process starts the program in a new session and exits at once, so the
        // program is adopted by init (or the session's subreaper) and never becomes our zombie.
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild < 0) {
            const int error = errno;
            [[maybe_unused]] auto n = ::write(report[1], &error, sizeof error);
            ::_exit(1);
        }
        if (grandchild == 0) runGrandchild(argv.data(), report[1], input);
        ::_exit(0);
    }

    ::close(report[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int error = 0;
    ssize_t n;
    while ((n = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof error)) return std::strerror(error);
    return std::nullopt;
}

}  // namespace velmora
