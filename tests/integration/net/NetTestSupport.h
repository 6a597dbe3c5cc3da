#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "StudentPeer.h"
#include "net/PeerConnection.h"
#include "net/PeerTransport.h"
#include "ops/DiagLog.h"
#include "platform/ProcessArgs.h"
#include "platform/SerialQueue.h"
#include "platform/Settings.h"
#include "support/DiagCapture.h"

namespace velmora::testing {

/// A free TCP port on 127.0.0.1 (released again for the child to bind).
inline std::uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

using reference::StudentPeer;

/// Polls `condition` until it holds or `timeout` passes. Real sockets on a loaded machine:
/// the timeouts are generous, the polling fine.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

inline std::string threadName() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

/// A child program with its standard input fed from a string and its combined output collected.
/// Stopped (by its own id) when destroyed. Started with posix_spawn: a forked copy of this
/// many-threaded process would have to run code of ours before exec.
class ChildProcess {
  public:
    ChildProcess(std::vector<std::string> arguments, std::string input) {
        int inputPipe[2];
        int outputPipe[2];
        if (::pipe2(inputPipe, O_CLOEXEC) != 0) return;
        if (::pipe2(outputPipe, O_CLOEXEC) != 0) {
            ::close(inputPipe[0]);
            ::close(inputPipe[1]);
            return;
        }
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, inputPipe[0], 0);
        posix_spawn_file_actions_adddup2(&actions, outputPipe[1], 1);
        posix_spawn_file_actions_adddup2(&actions, outputPipe[1], 2);
        if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(inputPipe[0]);
        ::close(outputPipe[1]);
        inputFd = inputPipe[1];
        outputFd = outputPipe[0];
        ::fcntl(outputFd, F_SETFL, O_NONBLOCK);
        if (!input.empty()) {
            [[maybe_unused]] auto written = ::write(inputFd, input.data(), input.size());
        }
        // Standard input stays open: the tool keeps the connection until it is stopped.
    }

    ~ChildProcess() {
        if (pid > 0 && !exited) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        if (inputFd >= 0) ::close(inputFd);
        if (outputFd >= 0) ::close(outputFd);
    }

    /// Everything printed so far.
    const std::string& output() {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(outputFd, buffer, sizeof buffer);
            if (n <= 0) break;
            collected.append(buffer, static_cast<std::size_t>(n));
        }
        return collected;
    }
    bool printed(std::string_view text) { return output().find(text) != std::string::npos; }

    pid_t processID() const { return pid; }

    /// Sends SIGTERM and waits; the exit status, or -1 when it did not exit normally.
    int terminate() { return signalAndWait(SIGTERM); }
    /// Waits for the program to end by itself.
    int wait() { return signalAndWait(0); }

  private:
    int signalAndWait(int signal) {
        if (pid <= 0 || exited) return -1;
        if (signal != 0) ::kill(pid, signal);
        int status = 0;
        // A program that does not end fails the test with what it printed, instead of
        // holding the whole run until its timeout.
        if (!waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) {
            ADD_FAILURE() << "the program did not exit; it printed:\n" << output();
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        exited = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    bool exited = false;
    pid_t pid = -1;
    int inputFd = -1;
    int outputFd = -1;
    std::string collected;
};

/// Records everything a console-side connection reports. Thread-safe.
class ConnectionProbe {
  public:
    void attach(PeerConnection& connection) {
        connection.setOnStateChange([this](PeerConnectionState state) {
            std::lock_guard lock(mutex);
            states.push_back(state);
        });
        connection.setOnCommand([this](CommandMessage message) {
            std::lock_guard lock(mutex);
            commands.push_back(std::move(message));
        });
        connection.setOnConnectionLost([this] {
            std::lock_guard lock(mutex);
            ++lostCount;
        });
        connection.setOnKeyframeNeeded([this] {
            std::lock_guard lock(mutex);
            ++keyframeRequests;
        });
        connection.setOnError([this](PeerConnectionError error) {
            std::lock_guard lock(mutex);
            errors.push_back(error.description);
        });
    }

    bool sawState(PeerConnectionState state) const {
        std::lock_guard lock(mutex);
        return std::find(states.begin(), states.end(), state) != states.end();
    }
    int lost() const {
        std::lock_guard lock(mutex);
        return lostCount;
    }
    int keyframesNeeded() const {
        std::lock_guard lock(mutex);
        return keyframeRequests;
    }
    std::vector<CommandMessage> received() const {
        std::lock_guard lock(mutex);
        return commands;
    }
    std::optional<CommandMessage> firstOfType(CommandType type) const {
        std::lock_guard lock(mutex);
        for (const auto& command : commands) {
            if (command.type == type) return command;
        }
        return std::nullopt;
    }

  private:
    mutable std::mutex mutex;
    std::vector<PeerConnectionState> states;
    std::vector<CommandMessage> commands;
    std::vector<std::string> errors;
    int lostCount = 0;
    int keyframeRequests = 0;
};

/// A console-side queue, a student on 127.0.0.1 and fresh classroom settings per test.
class NetTest : public ::testing::Test {
  protected:
    void SetUp() override { Settings::setShared(store); }
    void TearDown() override {
        connections.clear();
        students.clear();
        consoleQueue.drain();
        studentQueue.drain();
    }

    void setPIN(const std::string& pin) { store->set("velmora.classroom.pin", pin); }

    /// Parameters as a node with this PIN (or none) would build them.
    PeerTransportParameters parametersFor(std::optional<std::string> pin, bool tls = true) {
        auto saved = store->string("velmora.classroom.pin");
        if (pin)
            store->set("velmora.classroom.pin", *pin);
        else
            store->remove("velmora.classroom.pin");
        store->set("velmora.transport.tls", tls);
        PeerTransportParameters parameters = PeerTransport::webSocketParameters();
        if (saved)
            store->set("velmora.classroom.pin", *saved);
        else
            store->remove("velmora.classroom.pin");
        store->remove("velmora.transport.tls");
        return parameters;
    }

    StudentPeer& startStudent(PeerTransportParameters parameters,
                              PeerNodeRole role = PeerNodeRole::student) {
        StudentConfig config;
        config.bindAddress = "127.0.0.1";
        config.port = 0;
        config.role = role;
        config.id = "student-id-" + std::to_string(students.size());
        config.name = "學生" + std::to_string(students.size());
        config.parameters = std::move(parameters);
        students.push_back(std::make_unique<StudentPeer>(config, studentQueue));
        std::string error;
        EXPECT_TRUE(students.back()->start(&error)) << error;
        return *students.back();
    }

    struct Client {
        PeerConnection& connection;
        ConnectionProbe& probe;
    };

    /// A client connection to the student, not started, with a probe attached; with `clock`,
    /// its timers run in that loop's time.
    Client connectionTo(const StudentPeer& student, PeerTransportParameters parameters,
                        EventLoop* clock = nullptr) {
        return connectionTo(PeerEndpoint::hostPort("127.0.0.1", student.listenPort()),
                            std::move(parameters), clock);
    }
    Client connectionTo(PeerEndpoint endpoint, PeerTransportParameters parameters,
                        EventLoop* clock = nullptr) {
        probes.push_back(std::make_unique<ConnectionProbe>());
        connections.push_back(
            clock != nullptr ? std::make_unique<PeerConnection>(std::move(endpoint), consoleQueue,
                                                                std::move(parameters), *clock)
                             : std::make_unique<PeerConnection>(std::move(endpoint), consoleQueue,
                                                                std::move(parameters)));
        probes.back()->attach(*connections.back());
        return {*connections.back(), *probes.back()};
    }

    static std::uint64_t commandCount(const StudentPeer& student, std::string_view type) {
        const auto status = student.status();
        auto it = status.commandsByType.find(std::string(type));
        return it == status.commandsByType.end() ? 0 : it->second;
    }

    std::string logText() const { return diagnostics.text(); }

    std::shared_ptr<MemorySettingsStore> store = std::make_shared<MemorySettingsStore>();
    ScopedProcessArgs arguments{{"velmora-teacher"}};
    DiagCapture diagnostics{"net"};  // outlives everything below that may still log
    // Queues first: they outlive the connections and students that post to them.
    SerialQueue consoleQueue{"velmora.test.console"};
    SerialQueue studentQueue{"velmora.test.student"};
    std::vector<std::unique_ptr<ConnectionProbe>> probes;  // outlive their connections
    std::vector<std::unique_ptr<StudentPeer>> students;
    std::vector<std::unique_ptr<PeerConnection>> connections;
};

}  // namespace velmora::testing
