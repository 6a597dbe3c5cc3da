// The broadcast from an in-process session with the real screen broadcaster (the private X
// server and PulseAudio of the test services, a tone on the null sink) to real velmora-student
// processes on loopback, over ws and over wss with a classroom PIN.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "capture/ScreenBroadcaster.h"
#include "integration/net/NetTestSupport.h"
#include "net/PeerLink.h"
#include "platform/IdSource.h"
#include "session/ScreenBroadcasterControl.h"
#include "session/TeacherViewModel.h"
#include "support/Tone.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

struct Student {
    std::string name;
    std::uint16_t port = 0;
    std::filesystem::path statusFile;
    std::unique_ptr<ChildProcess> process;

    json status() const {
        std::ifstream in(statusFile);
        std::string line;
        std::getline(in, line);
        return json::parse(line, nullptr, false);
    }
    std::uint64_t counter(const char* section, const char* field = "count") const {
        const json s = status();
        if (s.is_discarded() || !s.contains(section)) return 0;
        return s[section].value(field, std::uint64_t{0});
    }
    std::uint64_t received(const std::string& type) const {
        const json s = status();
        if (s.is_discarded() || !s.contains("commands")) return 0;
        return s["commands"]["byType"].value(type, std::uint64_t{0});
    }
};

class BroadcastIntegrationTest : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr || std::system("pactl info >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "no private X server and PulseAudio (source the services first)";
        Settings::setShared(store);
        folder = std::filesystem::temp_directory_path() /
                 ("velmora-broadcast-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        if (GetParam()) store->set("velmora.classroom.pin", pin);
    }
    void TearDown() override {
        if (session) run([&] { session.reset(); });
        control.reset();
        screen.reset();
        students.clear();
        mainLoop.drain();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    void addStudent(const std::string& base) {
        auto student = std::make_unique<Student>();
        student->name = base + "-" + std::to_string(::getpid());
        student->port = freePort();
        student->statusFile = folder / (student->name + ".json");
        std::vector<std::string> arguments{VELMORA_STUDENT_PROGRAM,
                                           "--bind",
                                           "127.0.0.1",
                                           "--port",
                                           std::to_string(student->port),
                                           "--name",
                                           student->name,
                                           "--no-advertise",
                                           "--status-file",
                                           student->statusFile.string(),
                                           "--status-interval",
                                           "100"};
        if (GetParam()) {
            arguments.push_back("--classroom-pin");
            arguments.push_back(pin);
        }
        student->process = std::make_unique<ChildProcess>(arguments, "");
        ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(student->statusFile); }));
        students.push_back(std::move(student));
    }

    void makeSession() {
        std::shared_ptr<EventLoop> loop(&mainLoop, [](EventLoop*) {});
        screen =
            std::make_shared<ScreenBroadcaster>(ScreenBroadcaster::Environment::standard(loop));
        control = std::make_unique<ScreenBroadcasterControl>(screen);
        run([&] {
            SessionEnvironment environment{mainLoop, *store, IdSource::random(),
                                           peerConnectionFactory()};
            environment.broadcaster = control.get();
            session = std::make_unique<TeacherViewModel>(std::move(environment));
            session->start();
            for (const auto& student : students) {
                session->connectDirect("127.0.0.1", student->port, student->name,
                                       PeerNodeRole::student, true);
            }
        });
    }

    template <class Fn>
    auto run(Fn fn) -> decltype(fn()) {
        std::packaged_task<decltype(fn())()> task(std::move(fn));
        auto result = task.get_future();
        mainLoop.post([&task] { task(); });
        return result.get();
    }
    /// Waits for every student, reading their output so that no pipe fills.
    bool waitForAll(const std::function<bool(const Student&)>& condition,
                    std::chrono::seconds timeout = 90s) {
        return waitUntil(
            [&] {
                bool all = true;
                for (const auto& student : students) {
                    student->process->output();
                    all = all && condition(*student);
                }
                return all;
            },
            timeout);
    }
    std::string sessionLog() {
        return run([&] {
            std::string text;
            for (const auto& line : session->log()) text += "  " + line + "\n";
            return text;
        });
    }

    const std::string pin = "broadcast-lab-pin";
    std::shared_ptr<MemorySettingsStore> store = std::make_shared<MemorySettingsStore>();
    SerialQueue mainLoop{"test.broadcast.main"};
    std::filesystem::path folder;
    std::vector<std::unique_ptr<Student>> students;
    std::shared_ptr<ScreenBroadcaster> screen;
    std::unique_ptr<ScreenBroadcasterControl> control;
    std::unique_ptr<TeacherViewModel> session;
    DiagCapture diag{"broadcast"};
};

TEST_P(BroadcastIntegrationTest, FiveStudentsGetPictureAndSoundUntilTheStop) {
    Tone tone;
    ASSERT_TRUE(tone.playing());
    for (int i = 1; i <= 5; ++i) addStudent("bc" + std::to_string(i));
    makeSession();
    ASSERT_TRUE(waitUntil(
        [&] { return run([&] { return session->selectedOnlineIDs().size(); }) == 5; }, 60s));
    ASSERT_TRUE(waitForAll([](const Student& s) { return s.received("helloAck") > 0; }, 60s));
    run([&] { session->startBroadcast(); });
    ASSERT_TRUE(waitUntil([&] { return run([&] { return session->broadcastActive(); }); }, 60s))
        << sessionLog();

    EXPECT_TRUE(waitForAll([](const Student& s) {
        return s.counter("vlt2") >= 3 && s.counter("vlt2", "keyframes") >= 1 &&
               s.counter("vls2") >= 3;
    })) << sessionLog();
    for (const auto& student : students) {
        EXPECT_EQ(student->received("streamStart"), 1u) << student->name;
        if (GetParam()) {
            EXPECT_TRUE(student->status()["tls"].get<bool>());
        }
    }

    run([&] { session->toggleBroadcast(); });
    ASSERT_TRUE(waitForAll([](const Student& s) { return s.received("streamStop") == 1; }));
    // The stop follows the last frame on each connection: nothing arrives after it.
    std::vector<std::uint64_t> frames;
    for (const auto& student : students) frames.push_back(student->counter("vlt2"));
    const auto settled = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < settled) std::this_thread::sleep_for(50ms);
    for (std::size_t i = 0; i < students.size(); ++i)
        EXPECT_EQ(students[i]->counter("vlt2"), frames[i]) << students[i]->name;
}

INSTANTIATE_TEST_SUITE_P(Transports, BroadcastIntegrationTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return param.param ? "wss" : "ws";
                         });

}  // namespace
}  // namespace velmora::testing
