// The classroom session with real connections against real velmora-student processes on
// loopback, by direct connection and through the loopback avahi-daemon.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <future>
#include <nlohmann/json.hpp>

#include "StudentSessionFixture.h"
#include "net/DiscoverySource.h"
#include "net/PeerLink.h"
#include "platform/IdSource.h"
#include "session/TeacherViewModel.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// The daemon counts as reachable when dbus-send gets a reply to the Avahi server's GetState on the
// system bus (exit 0). The discovery test is skipped otherwise.
bool daemonReachable() {
    return std::system(
               "dbus-send --system --print-reply --dest=org.freedesktop.Avahi / "
               "org.freedesktop.Avahi.Server.GetState >/dev/null 2>&1") == 0;
}

class SessionIntegrationTest : public StudentSessionFixture<> {
  protected:
    SessionIntegrationTest() : StudentSessionFixture("session") {}

    LoopbackStudent& addStudent(const std::string& name, PeerNodeRole role, bool advertise,
                                const std::optional<std::string>& pin = std::nullopt) {
        // The process id in the student id keeps ids distinct between concurrent test runs.
        std::vector<std::string> extra{"--id", "id-" + name + "-" + std::to_string(::getpid()),
                                       "--role", std::string(rawValue(role))};
        if (!advertise) extra.push_back("--no-advertise");
        if (pin) {
            extra.push_back("--classroom-pin");
            extra.push_back(*pin);
        }
        return StudentSessionFixture::addStudent(name, extra);
    }

    void makeSession(bool discover) {
        run([&] {
            SessionEnvironment environment{
                mainLoop, *store, IdSource::random(), peerConnectionFactory(),
                discover ? peerBrowserFactory() : DiscoverySourceFactory{}};
            session = std::make_unique<TeacherViewModel>(std::move(environment));
            session->start();
        });
    }
    void connect(const LoopbackStudent& student, PeerNodeRole role = PeerNodeRole::student) {
        run([&] { session->connectDirect("127.0.0.1", student.port, student.name, role); });
    }

    bool logged(const std::string& text) {
        return run([&] {
            for (const auto& line : session->log()) {
                // Substring match against every log line, not only the latest.
                if (line.find(text) != std::string::npos) return true;
            }
            return false;
        });
    }
    bool waitLogged(const std::string& text, std::chrono::seconds timeout = 30s) {
        const bool seen = waitUntil([&] { return logged(text); }, timeout);
        if (!seen) {
            run([&] {
                // On timeout the whole log goes to stderr, so a failed wait shows what the session
                // did log.
                for (const auto& line : session->log()) std::cerr << "  log: " << line << "\n";
                return 0;
            });
        }
        return seen;
    }
    std::string idOf(const LoopbackStudent& student) {
        return run([&] {
            for (const auto& peer : session->peers()) {
                if (peer.name == student.name) return peer.id;
            }
            // An empty id comes back when no peer has the student's name.
            return std::string();
        });
    }
    void greetAll() {
        for (const auto& student : students) {
            // An ASSERT failure here returns only from greetAll; the test body goes on after it.
            ASSERT_TRUE(waitLogged("上線: " + student->name)) << student->name;
        }
    }
};

TEST_F(SessionIntegrationTest, DirectWssStudentsAreGreetedPingedAndGetExactlyTheirCommands) {
    const std::string pin = "lab-pin-for-tests";
    // The session's PIN is stored before the students start with the same PIN. The first student's
    // status must report TLS.
    store->set("velmora.classroom.pin", pin);
    for (const char* name : {"s1", "s2", "s3"}) addStudent(name, PeerNodeRole::student, false, pin);
    ASSERT_TRUE(students[0]->status()["tls"].get<bool>());
    makeSession(false);
    for (const auto& student : students) connect(*student);
    greetAll();
    ASSERT_TRUE(
        waitUntil([&] { return run([&] { return session->latencies().size(); }) == 3; }, 30s));
    auto& s1 = *students[0];
    auto& s2 = *students[1];
    auto& s3 = *students[2];
    run([&] {
        // Only s1 and s2 are selected, and the commands follow in this order.
        session->setSelected(idOf(s1), true);
        session->setSelected(idOf(s2), true);
        session->sendLock();
        session->sendBrightness(0.5);
        session->sendLaunchApp("com.example.quiz");
        session->sendShutdown();
        session->sendRestart();
        session->sendSetAdminPassword("secret");
        session->sendDeleteAllFiles();
        session->sendUnlock();
        return 0;
    });
    for (auto* student : {&s1, &s2}) {
        ASSERT_TRUE(waitUntil([&] { return student->count("unlock") == 1; })) << student->name;
        const auto got = student->received();
        std::vector<std::pair<std::string, std::string>> commands;
        for (const auto& entry : got) {
            // Greeting messages are filtered out so only commands are compared, in order. A
            // payload that is not a string in the status (the password's, for one) reads as "".
            if (entry.first != "hello" && entry.first != "helloAck") commands.push_back(entry);
        }
        const std::vector<std::pair<std::string, std::string>> expected{
            {"lock", ""},
            {"setBrightness", "0.50"},
            {"launchApp", "com.example.quiz"},
            {"shutdown", ""},
            {"restart", ""},
            {"setAdminPassword", ""},
            {"deleteAllFiles", ""},
            {"unlock", ""}};
        EXPECT_EQ(commands, expected) << student->name;
        // Unlock was sent last, so the student ends unlocked.
        EXPECT_FALSE(student->status()["locked"].get<bool>());
    }
    // The unselected student only gets the password, which goes to every connection.
    ASSERT_TRUE(waitUntil([&] { return s3.count("setAdminPassword") == 1; }));
    for (const char* type :
         {"lock", "setBrightness", "launchApp", "shutdown", "restart", "deleteAllFiles", "unlock"})
        EXPECT_EQ(s3.count(type), 0u) << type;
}

TEST_F(SessionIntegrationTest, AKilledStudentIsRescheduledAndComesBackLockedAgain) {
    auto& student = addStudent("k1", PeerNodeRole::student, false);
    makeSession(false);
    connect(student);
    greetAll();
    run([&] {
        session->setSelected(idOf(student), true);
        session->sendLock();
        return 0;
    });
    ASSERT_TRUE(waitUntil([&] { return student.status()["locked"].get<bool>(); }));
    student.kill();
    // The reconnection must be scheduled before the student is restarted.
    ASSERT_TRUE(waitLogged("排程重連 " + student.name + "（第 1 次，1.0 秒後）"));
    // The stale status file is removed so the checks below read only the restarted process's
    // status. The restart reuses the same port and arguments.
    std::filesystem::remove(student.statusFile);
    student.start();
    ASSERT_TRUE(waitLogged(student.name + " 重連成功", 60s));
    ASSERT_TRUE(waitUntil([&] {
        const auto s = student.status();
        // The status may not parse while the new process is still writing its first one.
        return !s.is_discarded() && s["locked"].get<bool>();
    }));
    // The restarted process's command list starts empty, so one lock means the session sent the
    // lock again on reconnection.
    EXPECT_EQ(student.count("lock"), 1u);
}

TEST_F(SessionIntegrationTest, RelaysGetTheirRoundRobinAssignments) {
    auto& a = addStudent("ra", PeerNodeRole::relay, false);
    auto& b = addStudent("rb", PeerNodeRole::relay, false);
    std::vector<LoopbackStudent*> pupils;
    for (int i = 1; i <= 5; ++i)
        pupils.push_back(&addStudent("p" + std::to_string(i), PeerNodeRole::student, false));
    makeSession(false);
    connect(a, PeerNodeRole::relay);
    connect(b, PeerNodeRole::relay);
    for (auto* pupil : pupils) connect(*pupil);
    greetAll();
    run([&] {
        for (auto* pupil : pupils) session->setSelected(idOf(*pupil), true);
        return 0;
    });
    // The newest relayAssign is used, found by scanning from the end.
    auto assignment = [&](LoopbackStudent& relay) -> std::optional<RelayAssignPayload> {
        const auto got = relay.received();
        for (auto it = got.rbegin(); it != got.rend(); ++it) {
            if (it->first == "relayAssign") return RelayAssignPayload::fromJSON(it->second);
        }
        return std::nullopt;
    };
    auto names = [](const RelayAssignPayload& payload) {
        std::vector<std::string> out;
        for (const auto& target : payload.targets) out.push_back(target.peerName);
        return out;
    };
    auto expect = [&](LoopbackStudent& relay, std::int64_t slot, std::vector<int> indices) {
        std::vector<std::string> wanted;
        for (int i : indices) wanted.push_back(pupils[static_cast<std::size_t>(i)]->name);
        ASSERT_TRUE(waitUntil([&] {
            const auto payload = assignment(relay);
            return payload && names(*payload) == wanted;
        })) << relay.name;
        const auto payload = assignment(relay);
        EXPECT_EQ(payload->relaySlot, slot);
        EXPECT_TRUE(payload->replaceExisting);
        for (const auto& target : payload->targets) {
            EXPECT_EQ(target.host, "127.0.0.1");
            EXPECT_TRUE(target.port.has_value());
        }
    };
    // Round robin over the five selected pupils: pupils 0, 2 and 4 go to relay slot 1, and pupils
    // 1 and 3 go to slot 2.
    expect(a, 1, {0, 2, 4});
    expect(b, 2, {1, 3});
    EXPECT_EQ(a.count("relayRegister"), 1u);
}

TEST_F(SessionIntegrationTest, DiscoveredWsStudentsAreGreetedPingedAndCommanded) {
    // Students here advertise and connect() is never called, so they can only arrive through
    // discovery.
    if (!daemonReachable()) GTEST_SKIP() << "no avahi-daemon on the system bus";
    for (const char* name : {"w1", "w2"}) addStudent(name, PeerNodeRole::student, true);
    // Students started without a PIN do not use TLS.
    ASSERT_FALSE(students[0]->status()["tls"].get<bool>());
    makeSession(true);
    greetAll();
    ASSERT_TRUE(waitUntil(
        [&] {
            return run([&] {
                       return session->latencies().count(idOf(*students[0])) +
                              session->latencies().count(idOf(*students[1]));
                   }) == 2;
        },
        30s));
    run([&] {
        session->setSelected(idOf(*students[0]), true);
        session->sendLock();
        return 0;
    });
    ASSERT_TRUE(waitUntil([&] { return students[0]->count("lock") == 1; }));
    // Only the selected student gets the lock.
    EXPECT_EQ(students[1]->count("lock"), 0u);
}

}  // namespace
}  // namespace velmora::testing
