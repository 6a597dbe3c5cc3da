// The broadcast from an in-process session with the real screen broadcaster (the private X
// server and PulseAudio of the test services, a tone on the null sink) to real velmora-student
// processes on loopback, over ws and over wss with a classroom PIN.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "StudentSessionFixture.h"
#include "support/Tone.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// The bool parameter picks the transport: false for plain ws, true for wss with the classroom PIN.
class BroadcastIntegrationTest : public StudentSessionFixture<::testing::TestWithParam<bool>> {
  protected:
    BroadcastIntegrationTest() : StudentSessionFixture("broadcast") {}

    // The test skips unless DISPLAY is set and `pactl info` succeeds. With wss, the PIN is stored
    // before the session exists, so the session reads it.
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr || std::system("pactl info >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "no private X server and PulseAudio (source the services first)";
        StudentSessionFixture::SetUp();
        if (GetParam()) store->set("velmora.classroom.pin", pin);
    }
    // The session is destroyed on the main loop before the broadcast parts and the fixture are
    // torn down.
    void TearDown() override {
        if (session) run([&] { session.reset(); });
        broadcast.control.reset();
        broadcast.screen.reset();
        StudentSessionFixture::TearDown();
    }

    // For wss, each student gets the same PIN as the store, so the keys agree.
    void addStudent(const std::string& base) {
        std::vector<std::string> extra{"--no-advertise"};
        if (GetParam()) {
            extra.push_back("--classroom-pin");
            extra.push_back(pin);
        }
        StudentSessionFixture::addStudent(base, extra);
    }

    // Each student becomes a direct loopback target with its own port and name.
    void makeSession() {
        std::vector<DirectTarget> targets;
        for (const auto& student : students)
            targets.push_back({"127.0.0.1", student->port, student->name});
        session = broadcast.startSession(mainLoop, *store, {}, targets);
    }

    /// Waits for every student, reading their output so that no pipe fills.
    bool waitForAll(const std::function<bool(const LoopbackStudent&)>& condition,
                    std::chrono::seconds timeout = 90s) {
        return waitUntil(
            [&] {
                // output() is read for every student even after one fails. Because `&&`
                // short-circuits, later conditions are skipped, but their pipes are still drained.
                bool all = true;
                for (const auto& student : students) {
                    student->process->output();
                    all = all && condition(*student);
                }
                return all;
            },
            timeout);
    }
    // The session log is collected on the main loop with indented lines, for failure messages.
    std::string sessionLog() {
        return run([&] {
            std::string text;
            for (const auto& line : session->log()) text += "  " + line + "\n";
            return text;
        });
    }

    const std::string pin = "broadcast-lab-pin";
    ScreenBroadcast broadcast;
};

TEST_P(BroadcastIntegrationTest, FiveStudentsGetPictureAndSoundUntilTheStop) {
    Tone tone;
    // The tone on the null sink gives the audio capture real samples to send.
    ASSERT_TRUE(tone.playing());
    for (int i = 1; i <= 5; ++i) addStudent("bc" + std::to_string(i));
    makeSession();
    // All five targets must be online and selected before the broadcast starts.
    ASSERT_TRUE(waitUntil(
        [&] { return run([&] { return session->selectedOnlineIDs().size(); }) == 5; }, 60s));
    ASSERT_TRUE(
        waitForAll([](const LoopbackStudent& s) { return s.countByType("helloAck") > 0; }, 60s));
    run([&] { session->startBroadcast(); });
    ASSERT_TRUE(waitUntil([&] { return run([&] { return session->broadcastActive(); }); }, 60s))
        << sessionLog();

    // Every student must count at least three vlt2 with at least one of its keyframes, and at
    // least three vls2.
    EXPECT_TRUE(waitForAll([](const LoopbackStudent& s) {
        return s.counter("vlt2") >= 3 && s.counter("vlt2", "keyframes") >= 1 &&
               s.counter("vls2") >= 3;
    })) << sessionLog();
    for (const auto& student : students) {
        EXPECT_EQ(student->countByType("streamStart"), 1u) << student->name;
        if (GetParam()) {
            EXPECT_TRUE(student->status()["tls"].get<bool>());
        }
    }

    // Toggling while a broadcast is active stops it.
    run([&] { session->toggleBroadcast(); });
    ASSERT_TRUE(
        waitForAll([](const LoopbackStudent& s) { return s.countByType("streamStop") == 1; }));
    // The stop follows the last frame on each connection: nothing arrives after it.
    std::vector<std::uint64_t> frames;
    for (const auto& student : students) frames.push_back(student->counter("vlt2"));
    const auto settled = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < settled) std::this_thread::sleep_for(50ms);
    for (std::size_t i = 0; i < students.size(); ++i)
        EXPECT_EQ(students[i]->counter("vlt2"), frames[i]) << students[i]->name;
}

// The instances are named ws and wss after the parameter.
INSTANTIATE_TEST_SUITE_P(Transports, BroadcastIntegrationTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return param.param ? "wss" : "ws";
                         });

}  // namespace
}  // namespace velmora::testing
