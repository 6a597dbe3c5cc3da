// The classroom session with real connections against real velmora-student processes on
// loopback, by direct connection and through the loopback avahi-daemon.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <future>
#include <nlohmann/json.hpp>

#include "integration/net/NetTestSupport.h"
#include "net/DiscoverySource.h"
#include "net/PeerLink.h"
#include "platform/IdSource.h"
#include "session/TeacherViewModel.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

bool daemonReachable() {
    return std::system(
               "dbus-send --system --print-reply --dest=org.freedesktop.Avahi / "
               "org.freedesktop.Avahi.Server.GetState >/dev/null 2>&1") == 0;
}

/// One velmora-student program with its status file.
struct StudentProcess {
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
    json status() const {
        std::ifstream in(statusFile);
        std::string line;
        std::getline(in, line);
        return json::parse(line, nullptr, false);
    }
    /// Types and payloads received, oldest first.
    std::vector<std::pair<std::string, std::string>> received() const {
        std::vector<std::pair<std::string, std::string>> out;
        const json s = status();
        if (s.is_discarded() || !s.contains("commands")) return out;
        for (const auto& entry : s["commands"]["received"]) {
            out.emplace_back(
                entry["type"].get<std::string>(),
                entry["payload"].is_string() ? entry["payload"].get<std::string>() : "");
        }
        return out;
    }
    std::size_t count(const std::string& type) const {
        std::size_t n = 0;
        for (const auto& [t, p] : received()) n += t == type;
        return n;
    }
};

class SessionIntegrationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Settings::setShared(store);
        folder = std::filesystem::temp_directory_path() /
                 ("velmora-session-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
    }
    void TearDown() override {
        if (session) run([&] { session.reset(); });
        students.clear();
        mainLoop.drain();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    StudentProcess& addStudent(const std::string& name, PeerNodeRole role, bool advertise,
                               const std::optional<std::string>& pin = std::nullopt) {
        auto student = std::make_unique<StudentProcess>();
        student->name = name + "-" + std::to_string(::getpid());
        student->port = freePort();
        student->statusFile = folder / (student->name + ".json");
        student->arguments = {VELMORA_STUDENT_PROGRAM,
                              "--bind",
                              "127.0.0.1",
                              "--port",
                              std::to_string(student->port),
                              "--name",
                              student->name,
                              "--id",
                              "id-" + student->name,
                              "--role",
                              std::string(rawValue(role)),
                              "--status-file",
                              student->statusFile.string(),
                              "--status-interval",
                              "100"};
        if (!advertise) student->arguments.push_back("--no-advertise");
        if (pin) {
            student->arguments.push_back("--classroom-pin");
            student->arguments.push_back(*pin);
        }
        student->start();
        EXPECT_TRUE(waitUntil([&] { return std::filesystem::exists(student->statusFile); }));
        students.push_back(std::move(student));
        return *students.back();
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
    void connect(const StudentProcess& student, PeerNodeRole role = PeerNodeRole::student) {
        run([&] { session->connectDirect("127.0.0.1", student.port, student.name, role); });
    }

    /// Runs on the session's main loop and waits.
    template <class Fn>
    auto run(Fn fn) -> decltype(fn()) {
        if (mainLoop.isCurrent()) return fn();
        std::packaged_task<decltype(fn())()> task(std::move(fn));
        auto result = task.get_future();
        mainLoop.post([&task] { task(); });
        return result.get();
    }
    bool logged(const std::string& text) {
        return run([&] {
            for (const auto& line : session->log()) {
                if (line.find(text) != std::string::npos) return true;
            }
            return false;
        });
    }
    bool waitLogged(const std::string& text, std::chrono::seconds timeout = 30s) {
        const bool seen = waitUntil([&] { return logged(text); }, timeout);
        if (!seen) {
            run([&] {
                for (const auto& line : session->log()) std::cerr << "  log: " << line << "\n";
                return 0;
            });
        }
        return seen;
    }
    std::string idOf(const StudentProcess& student) {
        return run([&] {
            for (const auto& peer : session->peers()) {
                if (peer.name == student.name) return peer.id;
            }
            return std::string();
        });
    }
    void greetAll() {
        for (const auto& student : students) {
            ASSERT_TRUE(waitLogged("上線: " + student->name)) << student->name;
        }
    }

    std::shared_ptr<MemorySettingsStore> store = std::make_shared<MemorySettingsStore>();
    SerialQueue mainLoop{"test.session.main"};
    std::filesystem::path folder;
    std::vector<std::unique_ptr<StudentProcess>> students;
    std::unique_ptr<TeacherViewModel> session;
    DiagCapture diag{"session"};
};

TEST_F(SessionIntegrationTest, DirectWssStudentsAreGreetedPingedAndGetExactlyTheirCommands) {
    const std::string pin = "lab-pin-for-tests";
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
    ASSERT_TRUE(waitLogged("排程重連 " + student.name + "（第 1 次，1.0 秒後）"));
    std::filesystem::remove(student.statusFile);
    student.start();
    ASSERT_TRUE(waitLogged(student.name + " 重連成功", 60s));
    ASSERT_TRUE(waitUntil([&] {
        const auto s = student.status();
        return !s.is_discarded() && s["locked"].get<bool>();
    }));
    EXPECT_EQ(student.count("lock"), 1u);
}

TEST_F(SessionIntegrationTest, RelaysGetTheirRoundRobinAssignments) {
    auto& a = addStudent("ra", PeerNodeRole::relay, false);
    auto& b = addStudent("rb", PeerNodeRole::relay, false);
    std::vector<StudentProcess*> pupils;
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
    auto assignment = [&](StudentProcess& relay) -> std::optional<RelayAssignPayload> {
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
    auto expect = [&](StudentProcess& relay, std::int64_t slot, std::vector<int> indices) {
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
    expect(a, 1, {0, 2, 4});
    expect(b, 2, {1, 3});
    EXPECT_EQ(a.count("relayRegister"), 1u);
}

TEST_F(SessionIntegrationTest, DiscoveredWsStudentsAreGreetedPingedAndCommanded) {
    if (!daemonReachable()) GTEST_SKIP() << "no avahi-daemon on the system bus";
    for (const char* name : {"w1", "w2"}) addStudent(name, PeerNodeRole::student, true);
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
    EXPECT_EQ(students[1]->count("lock"), 0u);
}

}  // namespace
}  // namespace velmora::testing
