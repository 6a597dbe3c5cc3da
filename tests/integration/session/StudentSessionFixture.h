#pragma once

// The session under test on its own main loop, with velmora-student programs on loopback that
// write their status to files in a fresh folder.

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <nlohmann/json.hpp>

#include "capture/ScreenBroadcaster.h"
#include "integration/net/NetTestSupport.h"
#include "net/PeerLink.h"
#include "platform/IdSource.h"
#include "session/ScreenBroadcasterControl.h"
#include "session/TeacherViewModel.h"
#include "support/RunOnLoop.h"

namespace velmora::testing {

/// One velmora-student program on 127.0.0.1 with its status file.
struct LoopbackStudent {
    std::string name;
    std::uint16_t port = 0;
    std::filesystem::path statusFile;
    std::vector<std::string> arguments;
    std::unique_ptr<ChildProcess> process;

    void start() { process = std::make_unique<ChildProcess>(arguments, ""); }
    void kill() {
        process->terminate();
        process.reset();
    }

    /// The latest status; discarded when there is none yet.
    nlohmann::json status() const {
        std::ifstream in(statusFile);
        std::string line;
        std::getline(in, line);
        return nlohmann::json::parse(line, nullptr, false);
    }
    /// Types and payloads of the commands received, oldest first.
    std::vector<std::pair<std::string, std::string>> received() const {
        std::vector<std::pair<std::string, std::string>> out;
        const nlohmann::json s = status();
        if (s.is_discarded() || !s.contains("commands")) return out;
        for (const auto& entry : s["commands"]["received"]) {
            out.emplace_back(
                entry["type"].get<std::string>(),
                entry["payload"].is_string() ? entry["payload"].get<std::string>() : "");
        }
        return out;
    }
    /// How many commands of `type` the list of received commands holds.
    std::size_t count(const std::string& type) const {
        std::size_t n = 0;
        for (const auto& [t, p] : received()) n += t == type;
        return n;
    }
    /// The student's own count of commands of `type`.
    std::uint64_t countByType(const std::string& type) const {
        const nlohmann::json s = status();
        if (s.is_discarded() || !s.contains("commands")) return 0;
        return s["commands"]["byType"].value(type, std::uint64_t{0});
    }
    /// A counter of one media section ("vlt2", "vls2").
    std::uint64_t counter(const char* section, const char* field = "count") const {
        const nlohmann::json s = status();
        if (s.is_discarded() || !s.contains(section)) return 0;
        return s[section].value(field, std::uint64_t{0});
    }
    /// The probe section; null before the first one.
    nlohmann::json probeStatus() const {
        const nlohmann::json s = status();
        return s.is_discarded() || !s.contains("probe") ? nlohmann::json() : s["probe"];
    }
};

/// Where a session connects directly: a student or relay program's address and port.
struct DirectTarget {
    std::string host;
    std::uint16_t port = 0;
    std::string name;
    PeerNodeRole role = PeerNodeRole::student;
};

/// The real screen broadcaster (the private X server and PulseAudio of the test services) and
/// its control, for a session on one main loop. The session goes before these do.
struct ScreenBroadcast {
    std::shared_ptr<ScreenBroadcaster> screen;
    std::unique_ptr<ScreenBroadcasterControl> control;

    /// Makes the broadcaster on `mainLoop`, then there the session broadcasting through it with
    /// `senders` as its multicast senders (empty: none), started and connected directly to
    /// `targets` in their order.
    std::unique_ptr<TeacherViewModel> startSession(SerialQueue& mainLoop, SettingsStore& store,
                                                   MulticastSenderFactory senders,
                                                   const std::vector<DirectTarget>& targets) {
        std::shared_ptr<EventLoop> loop(&mainLoop, [](EventLoop*) {});
        screen =
            std::make_shared<ScreenBroadcaster>(ScreenBroadcaster::Environment::standard(loop));
        control = std::make_unique<ScreenBroadcasterControl>(screen);
        return runOn(mainLoop, [&] {
            SessionEnvironment environment{mainLoop, store, IdSource::random(),
                                           peerConnectionFactory()};
            environment.broadcaster = control.get();
            environment.multicastSenders = std::move(senders);
            auto session = std::make_unique<TeacherViewModel>(std::move(environment));
            session->start();
            for (const auto& target : targets)
                session->connectDirect(target.host, target.port, target.name, target.role, true);
            return session;
        });
    }
};

/// Settings, main loop, folder and students of one test; `tag` names the loop, the folder and
/// the diagnostic log's folder. `Base` is the gtest fixture (plain or parameterised).
template <class Base = ::testing::Test>
class StudentSessionFixture : public Base {
  protected:
    explicit StudentSessionFixture(const std::string& tag)
        : mainLoop("test." + tag + ".main")
        , folder(std::filesystem::temp_directory_path() /
                 ("velmora-" + tag + "-" + std::to_string(::getpid())))
        , diag(tag) {}

    void SetUp() override {
        Settings::setShared(store);
        std::filesystem::create_directories(folder);
    }
    void TearDown() override {
        if (session) run([&] { session.reset(); });
        students.clear();
        mainLoop.drain();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    /// Starts a student named `base` and the test's process id, listening on a free port, with
    /// `extra` arguments, and waits for its first status.
    LoopbackStudent& addStudent(const std::string& base, const std::vector<std::string>& extra) {
        auto student = std::make_unique<LoopbackStudent>();
        student->name = base + "-" + std::to_string(::getpid());
        student->port = freePort();
        student->statusFile = folder / (student->name + ".json");
        student->arguments = {VELMORA_STUDENT_PROGRAM,
                              "--bind",
                              "127.0.0.1",
                              "--port",
                              std::to_string(student->port),
                              "--name",
                              student->name,
                              "--status-file",
                              student->statusFile.string(),
                              "--status-interval",
                              "100"};
        student->arguments.insert(student->arguments.end(), extra.begin(), extra.end());
        student->start();
        EXPECT_TRUE(waitUntil([&] { return std::filesystem::exists(student->statusFile); }))
            << student->name;
        students.push_back(std::move(student));
        return *students.back();
    }

    /// Runs on the session's main loop and waits.
    template <class Fn>
    auto run(Fn fn) -> decltype(fn()) {
        return runOn(mainLoop, std::move(fn));
    }

    std::shared_ptr<MemorySettingsStore> store = std::make_shared<MemorySettingsStore>();
    SerialQueue mainLoop;
    std::filesystem::path folder;
    std::vector<std::unique_ptr<LoopbackStudent>> students;
    std::unique_ptr<TeacherViewModel> session;
    DiagCapture diag;
};

}  // namespace velmora::testing
