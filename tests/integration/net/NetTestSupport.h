#pragma once

#include <gtest/gtest.h>
#include <pthread.h>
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

namespace velmora::testing {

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
    void SetUp() override {
        Settings::setShared(store);
        logDirectory =
            std::filesystem::temp_directory_path() / ("velmora-net-" + std::to_string(::getpid()));
        std::filesystem::remove_all(logDirectory);
        DiagLog::setDirectoryForTesting(logDirectory);
    }
    void TearDown() override {
        connections.clear();
        students.clear();
        consoleQueue.drain();
        studentQueue.drain();
        DiagLog::flush();
        std::filesystem::remove_all(logDirectory);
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

    /// A client connection to the student, not started, with a probe attached.
    Client connectionTo(const StudentPeer& student, PeerTransportParameters parameters) {
        return connectionTo(PeerEndpoint::hostPort("127.0.0.1", student.listenPort()),
                            std::move(parameters));
    }
    Client connectionTo(PeerEndpoint endpoint, PeerTransportParameters parameters) {
        probes.push_back(std::make_unique<ConnectionProbe>());
        connections.push_back(std::make_unique<PeerConnection>(std::move(endpoint), consoleQueue,
                                                               std::move(parameters)));
        probes.back()->attach(*connections.back());
        return {*connections.back(), *probes.back()};
    }

    static std::uint64_t commandCount(const StudentPeer& student, std::string_view type) {
        const auto status = student.status();
        auto it = status.commandsByType.find(std::string(type));
        return it == status.commandsByType.end() ? 0 : it->second;
    }

    std::string logText() const {
        DiagLog::flush();
        std::ifstream in(DiagLog::logPath(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::shared_ptr<MemorySettingsStore> store = std::make_shared<MemorySettingsStore>();
    ScopedProcessArgs arguments{{"velmora-teacher"}};
    std::filesystem::path logDirectory;
    // Queues first: they outlive the connections and students that post to them.
    SerialQueue consoleQueue{"velmora.test.console"};
    SerialQueue studentQueue{"velmora.test.student"};
    std::vector<std::unique_ptr<ConnectionProbe>> probes;  // outlive their connections
    std::vector<std::unique_ptr<StudentPeer>> students;
    std::vector<std::unique_ptr<PeerConnection>> connections;
};

}  // namespace velmora::testing
