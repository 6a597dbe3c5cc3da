// The broadcast through two relay students to six students: an in-process session with the real
// screen broadcaster, relay 1 and the students in the console's network namespace, relay 2 in a
// namespace of its own behind a veth pair (relay_broadcast_test.sh makes them and runs this
// program in the console's namespace). Every student gets the stream from its relay; a rate
// limit on relay 2's link lowers it to 720p, lifting the limit raises it again, and relay 1 and
// its students stay at full size throughout.

#include "e2e/broadcast/ConsoleSession.h"
#include "e2e/broadcast/ScreenAnimator.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

/// Runs `nft` inside relay 2's namespace with the given rule set.
bool nft(const std::string& rules) {
    const std::string command = environment("VELMORA_IP_PROGRAM") + " netns exec " +
                                environment("VELMORA_NETNS_PEER") + " nft -f - <<'EOF'\n" + rules +
                                "\nEOF\n";
    return std::system(command.c_str()) == 0;
}
const char* const limitRules = R"(table inet velmora_limit {
    chain input {
        type filter hook prerouting priority -300; policy accept;
        iif != "lo" limit rate over 150 kbytes/second drop
    }
})";

json vlfrRoad(const StudentProcess& student) {
    const json status = student.status();
    if (status.is_null()) return json::object();
    return status["decode"]["roads"].value("vlfr", json::object());
}
std::uint64_t vlfrWidth(const StudentProcess& student) {
    return statusNumber(vlfrRoad(student), {"width"});
}

class RelayBroadcastTest : public ::testing::Test {
  protected:
    void SetUp() override {
        consoleAddress = environment("VELMORA_NETNS_HOME_ADDRESS");
        relayAddress = environment("VELMORA_NETNS_PEER_ADDRESS");
        if (consoleAddress.empty() || relayAddress.empty())
            GTEST_SKIP() << "runs inside the namespaces of relay_broadcast_test.sh";
        if (!haveScreenAndSound())
            GTEST_SKIP() << "no private X server and PulseAudio (source the services first)";
    }
    void TearDown() override {
        if (limited) nft("delete table inet velmora_limit");
    }

    StudentProcess& add(const std::string& name, const std::string& address, bool relay,
                        std::vector<std::string> prefix = {}) {
        std::vector<std::string> arguments{"--bind", address, "--name", name, "--id", name};
        if (relay) arguments.insert(arguments.end(), {"--role", "relay"});
        programs[name] = std::make_unique<StudentProcess>(arguments, std::move(prefix));
        targets.push_back({address, programs[name]->port(), name,
                           relay ? PeerNodeRole::relay : PeerNodeRole::student});
        return *programs[name];
    }
    /// The students the console assigned to the relay named `relay`.
    std::vector<StudentProcess*> studentsOf(const std::string& relay) {
        const auto relayID = console.peer(relay)->id;
        std::vector<StudentProcess*> out;
        for (int i = 1; i <= 6; ++i) {
            const std::string name = "student-" + std::to_string(i);
            if (console.peer(name)->assignedRelayID == relayID) out.push_back(&*programs[name]);
        }
        return out;
    }
    StreamTier tierOf(const std::string& relay) { return console.peer(relay)->activeTier; }

    /// Waits for `condition`, checking on every round that relay 1 and its students stay at
    /// full size.
    bool waitKeepingRelayOne(const std::function<bool()>& condition) {
        return waitUntil(
            [&] {
                EXPECT_EQ(tierOf("relay-1"), StreamTier::primary) << console.log();
                for (auto* student : studentsOf("relay-1"))
                    EXPECT_EQ(vlfrWidth(*student), 1920u) << student->status();
                return condition();
            },
            120s);
    }

    std::string consoleAddress;
    std::string relayAddress;
    bool limited = false;
    std::map<std::string, std::unique_ptr<StudentProcess>> programs;
    std::vector<ConsoleSession::Target> targets;
    ConsoleSession console;
};

TEST_F(RelayBroadcastTest, StudentsGetTheStreamThroughTheirRelayAndTheSecondFollowsItsLink) {
    Tone tone;
    ASSERT_TRUE(tone.playing());
    ScreenAnimator animator;
    ASSERT_TRUE(animator.ok());
    add("relay-1", consoleAddress, true);
    add("relay-2", relayAddress, true,
        {environment("VELMORA_IP_PROGRAM"), "netns", "exec", environment("VELMORA_NETNS_PEER")});
    for (int i = 1; i <= 6; ++i) add("student-" + std::to_string(i), consoleAddress, false);
    for (const auto& target : targets) ASSERT_NE(target.port, 0) << target.name;
    console.start(targets);
    ASSERT_TRUE(waitUntil([&] { return console.onlineCount() == 8; }, 60s)) << console.log();
    console.run([&] { console.session->startBroadcast(); });
    ASSERT_TRUE(waitUntil([&] { return console.broadcastActive(); }, 60s)) << console.log();
    ASSERT_EQ(console.run([&] { return console.session->primaryRelayID(); }),
              console.peer("relay-1")->id);
    ASSERT_EQ(console.run([&] { return console.session->secondaryRelayID(); }),
              console.peer("relay-2")->id);

    // Each relay serves three students, who decode what it forwards and get nothing directly.
    const auto first = studentsOf("relay-1");
    const auto second = studentsOf("relay-2");
    ASSERT_EQ(first.size(), 3u);
    ASSERT_EQ(second.size(), 3u);
    for (const auto& [name, program] : programs) {
        if (name.starts_with("relay")) continue;
        EXPECT_TRUE(program->waitFor(
            [](const json& s) {
                return statusNumber(s, {"decode", "roads", "vlfr", "decoded"}) >= 5 &&
                       statusNumber(s, {"decode", "soundDecoded"}) >= 5;
            },
            120s))
            << name << ": " << program->status() << console.log();
        EXPECT_EQ(statusNumber(program->status(), {"vlt2", "count"}), 0u) << name;
        EXPECT_EQ(vlfrWidth(*program), 1920u) << program->status();
    }

    // Relay 2's link slows to a trickle: it goes down to 720p.
    ASSERT_TRUE(nft(limitRules));
    limited = true;
    EXPECT_TRUE(waitKeepingRelayOne([&] { return tierOf("relay-2") == StreamTier::secondary; }))
        << console.log();
    EXPECT_NE(console.log().find("次通道 relay-2 觸發 Tier-2 降規至 720p"), std::string::npos)
        << console.log();
    ASSERT_TRUE(nft("delete table inet velmora_limit"));
    limited = false;
    EXPECT_TRUE(waitKeepingRelayOne([&] {
        return std::all_of(second.begin(), second.end(), [](StudentProcess* student) {
            return vlfrWidth(*student) == 1280u &&
                   statusNumber(vlfrRoad(*student), {"height"}) == 720u;
        });
    })) << console.log();

    // With the link clear again it goes back up, and its students see full size again.
    EXPECT_TRUE(waitKeepingRelayOne([&] { return tierOf("relay-2") == StreamTier::primary; }))
        << console.log();
    EXPECT_TRUE(waitKeepingRelayOne([&] {
        return std::all_of(second.begin(), second.end(),
                           [](StudentProcess* student) { return vlfrWidth(*student) == 1920u; });
    })) << console.log();
    console.run([&] { console.session->toggleBroadcast(); });
    std::cout << "console log:\n" << console.log();
}

}  // namespace
}  // namespace velmora::testing
