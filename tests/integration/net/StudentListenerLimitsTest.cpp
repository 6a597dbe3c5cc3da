// The reference student's listener against peers that hold connections open, open too many or
// keep failing the TLS-PSK handshake, over real loopback sockets with small limits.

#include "NetTestSupport.h"
#include "RawWebSocketPeer.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

/// A TCP connection that says nothing at all (it never even starts the upgrade).
class SilentSocket {
  public:
    explicit SilentSocket(std::uint16_t port) : socket(::socket(AF_INET, SOCK_STREAM, 0)) {
        const sockaddr_in address = raw::loopback(port);
        ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    /// True once the other end has closed it.
    bool closedByPeer(std::chrono::milliseconds timeout) {
        if (!raw::waitReadable(socket.get(), timeout)) return false;
        std::uint8_t byte = 0;
        return ::recv(socket.get(), &byte, 1, 0) <= 0;
    }

  private:
    RawSocket socket;
};

class ListenerLimitsTest : public NetTest {
  protected:
    StudentPeer& studentWith(PeerListenerLimits limits, PeerTransportParameters parameters =
                                                            PeerTransport::webSocketParameters()) {
        StudentConfig config;
        config.bindAddress = "127.0.0.1";
        config.port = 0;
        config.id = "student-limits";
        config.parameters = std::move(parameters);
        config.listenerLimits = limits;
        students.push_back(std::make_unique<StudentPeer>(config, studentQueue));
        std::string error;
        EXPECT_TRUE(students.back()->start(&error)) << error;
        return *students.back();
    }

    /// A started console connection that greets the student; it counts as authenticated once
    /// the student has answered.
    Client greetedConsole(const StudentPeer& student) {
        auto client = connectionTo(student, PeerTransport::webSocketParameters());
        client.connection.start();
        client.connection.send(CommandMessage::hello(PeerNodeRole::teacher, "t", "TeacherApp"));
        EXPECT_TRUE(
            waitUntil([&] { return client.probe.firstOfType(CommandType::hello).has_value(); }));
        return client;
    }

    static bool accepted(const StudentPeer& student, std::uint64_t count) {
        return waitUntil([&] { return student.status().connectionsAccepted == count; });
    }
};

TEST_F(ListenerLimitsTest, SilentConnectionsEndWhileConsolesThatAnswerPingsStay) {
    PeerListenerLimits limits;
    limits.idleTimeout = 2s;
    StudentPeer& student = studentWith(limits);
    // The console comes first, so its own idle check has passed by the time the silent
    // client's ends it.
    auto [console, probe] = connectionTo(student, PeerTransport::webSocketParameters());
    console.start();  // says nothing either, but its pongs answer the student's pings
    ASSERT_TRUE(waitUntil([&] { return probe.sawState(PeerConnectionState::ready); }));
    ASSERT_TRUE(waitUntil([&] { return student.status().connectionsReady == 1; }));
    SilentWebSocketClient silent(student.listenPort());
    ASSERT_TRUE(silent.upgrade());

    EXPECT_TRUE(silent.closedByPeer(20s));
    ASSERT_TRUE(waitUntil([&] { return student.status().connectionsLost == 1; }));
    // The console has been pinged at least once by now and is still there.
    EXPECT_TRUE(console.isReady());
    EXPECT_EQ(probe.lost(), 0);
    console.send(CommandMessage(CommandType::ping, "", "", std::string("1.0")));
    EXPECT_TRUE(waitUntil([&] { return probe.firstOfType(CommandType::pong).has_value(); }));
}

TEST_F(ListenerLimitsTest, AFullListenerDropsTheOldestUnauthenticatedAndThenRefuses) {
    PeerListenerLimits limits;
    limits.maxConnections = 3;
    StudentPeer& student = studentWith(limits);
    std::vector<std::unique_ptr<SilentSocket>> silent;
    for (int i = 0; i < 3; ++i) {
        silent.push_back(std::make_unique<SilentSocket>(student.listenPort()));
        ASSERT_TRUE(accepted(student, i + 1));
    }

    // Each console takes the place of the oldest silent connection.
    auto first = greetedConsole(student);
    EXPECT_TRUE(silent[0]->closedByPeer(20s));
    EXPECT_FALSE(silent[1]->closedByPeer(100ms));
    auto second = greetedConsole(student);
    EXPECT_TRUE(silent[1]->closedByPeer(20s));
    auto third = greetedConsole(student);
    EXPECT_TRUE(silent[2]->closedByPeer(20s));

    // Three consoles that have authenticated: a fourth comer is refused, they stay.
    auto [fourth, fourthProbe] = connectionTo(student, PeerTransport::webSocketParameters());
    fourth.start();
    ASSERT_TRUE(waitUntil([&] { return fourthProbe.lost() == 1; }));
    EXPECT_FALSE(fourthProbe.sawState(PeerConnectionState::ready));
    for (auto* client : {&first, &second, &third}) {
        EXPECT_TRUE(client->connection.isReady());
        EXPECT_EQ(client->probe.lost(), 0);
    }
    EXPECT_EQ(student.status().connectionsAccepted, 6u);  // the refused one is never handed over
}

TEST_F(ListenerLimitsTest, HandshakesInProgressAreLimitedPerSource) {
    PeerListenerLimits limits;
    limits.maxHandshakesPerSource = 2;
    StudentPeer& student = studentWith(limits);
    auto first = std::make_unique<SilentSocket>(student.listenPort());
    SilentSocket second(student.listenPort());
    ASSERT_TRUE(accepted(student, 2));
    SilentSocket third(student.listenPort());
    EXPECT_TRUE(third.closedByPeer(20s));
    EXPECT_FALSE(second.closedByPeer(100ms));

    first.reset();  // one handshake less in progress
    ASSERT_TRUE(waitUntil([&] { return student.status().handshakeFailures == 1; }));
    auto console = greetedConsole(student);
    EXPECT_TRUE(console.connection.isReady());
}

TEST_F(ListenerLimitsTest, RepeatedFailedTLSHandshakesDelayTheSourceAndAreLogged) {
    PeerListenerLimits limits;
    limits.failuresBeforeDelay = 2;
    limits.firstFailureDelay = 600s;  // longer than the test: the refusal is certain
    StudentPeer& student = studentWith(limits, parametersFor("1111"));
    auto attempt = [&](const std::string& pin) {
        auto client = connectionTo(student, parametersFor(pin));
        client.connection.start();
        EXPECT_TRUE(waitUntil([&] { return client.probe.lost() == 1; }));
        return client.probe.sawState(PeerConnectionState::ready);
    };
    EXPECT_FALSE(attempt("2222"));
    EXPECT_TRUE(diagnostics.messages("握手連續失敗").empty());
    EXPECT_FALSE(attempt("3333"));
    ASSERT_TRUE(accepted(student, 2));
    ASSERT_TRUE(waitUntil([&] { return !diagnostics.messages("握手連續失敗").empty(); }));
    const auto lines = diagnostics.messages("握手連續失敗");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("127.0.0.1"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("2 次"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("1111"), std::string::npos);

    // Now even the right PIN waits: the attempt is closed before any handshake.
    EXPECT_FALSE(attempt("1111"));
    EXPECT_EQ(student.status().connectionsAccepted, 2u);
}

}  // namespace
}  // namespace velmora::testing
