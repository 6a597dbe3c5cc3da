// The console's connection against peers that stop reading, over real loopback sockets: the send
// limits meet a full socket through the connection's own write path, a control backlog that reaches
// its limit ends the connection, and the TCP options are those of the live socket.

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>

#include "NetTestSupport.h"
#include "RawWebSocketPeer.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

/// A message the test can recognise again: a kind letter, an id, filler up to `size`.
Bytes tagged(char kind, int id, std::size_t size) {
    Bytes message(std::max<std::size_t>(size, 2), 0x55);
    message[0] = static_cast<std::uint8_t>(kind);
    message[1] = static_cast<std::uint8_t>(id);
    return message;
}

/// Near the largest message a peer accepts, and far more than the kernel buffers of a socket (4 MiB
/// at most by default on Linux) whose peer reads nothing: what follows it waits in the writer.
constexpr std::size_t socketFillerBytes = 15 << 20;

CommandMessage socketFiller() {
    return CommandMessage(CommandType::launchApp, "", "", std::string(socketFillerBytes, 'f'));
}

class BackPressureTest : public NetTest {
  protected:
    /// A ready ws connection to a server that upgrades it and then reads nothing.
    Client silentPeer() {
        auto client = connectionTo(PeerEndpoint::hostPort("127.0.0.1", server.port),
                                   PeerTransport::webSocketParameters());
        client.connection.start();
        EXPECT_TRUE(server.acceptAndUpgrade());
        EXPECT_TRUE(waitUntil([&] { return client.probe.sawState(PeerConnectionState::ready); }));
        return client;
    }

    /// Lets the server read: every message until `expectedVideo` video messages and `expectedSound`
    /// sound messages have come, then everything up to a marker command sent after them (so a
    /// message that should have been dropped would show up before it).
    void readEverything(PeerConnection& connection, std::size_t expectedVideo,
                        std::size_t expectedSound = 0) {
        while (video.size() < expectedVideo || sound.size() < expectedSound) {
            if (!readOne()) return ADD_FAILURE() << "the stream ended early";
        }
        connection.send(CommandMessage(CommandType::unlock));
        while (!sawMarker) {
            if (!readOne()) return ADD_FAILURE() << "no marker";
        }
    }

    bool readOne() {
        auto message = server.readMessage();
        if (!message || message->empty()) return false;
        const std::string_view text(reinterpret_cast<const char*>(message->data()),
                                    std::min<std::size_t>(message->size(), 64));
        switch ((*message)[0]) {
            case 'V':
                video.push_back((*message)[1]);
                break;
            case 'A':
                sound.push_back((*message)[1]);
                break;
            default:
                if (text.find("\"unlock\"") != std::string_view::npos) sawMarker = true;
                break;
        }
        return true;
    }

    SilentWebSocketServer server;
    std::vector<int> video;
    std::vector<int> sound;
    bool sawMarker = false;
};

// ---- The send limits under a full socket --------------------------------------------------------

struct DeltaCase {
    const char* name;
    std::vector<std::size_t> sizes;  // H.264 delta frames sent while the socket is full
    std::vector<int> arrive;         // the ones the peer gets once it reads again
};

class DeltaLimitTest : public BackPressureTest, public ::testing::WithParamInterface<DeltaCase> {};

TEST_P(DeltaLimitTest, DeltasBeyondTheLimitsAreDroppedAndAKeyframeRequested) {
    auto [connection, probe] = silentPeer();
    connection.send(socketFiller());
    const auto& sizes = GetParam().sizes;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        connection.sendPrepackedFrame(tagged('V', static_cast<int>(i), sizes[i]), false, true);
    }
    // The last one is dropped: its request shows that every frame has been taken or dropped while
    // the socket was still full.
    ASSERT_TRUE(waitUntil([&] { return probe.keyframesNeeded() == 1; }));

    readEverything(connection, GetParam().arrive.size());
    EXPECT_EQ(video, GetParam().arrive);
    EXPECT_EQ(probe.keyframesNeeded(), 1);
    EXPECT_EQ(probe.lost(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    FullSocket, DeltaLimitTest,
    ::testing::Values(
        // Two small frames in flight, two queued, the fifth dropped.
        DeltaCase{"TwoInFlightTwoQueued", {1000, 1000, 1000, 1000, 1000}, {0, 1, 2, 3}},
        // 200 KiB in flight leaves no room for another 100 KiB within 256 KiB: it waits.
        DeltaCase{"InFlightBytes", {200'000, 100'000, 1000, 1000}, {0, 1, 2}},
        // Two queued frames of 300 KiB would exceed 512 KiB: the second is dropped.
        DeltaCase{"QueuedBytes", {1000, 300'000, 300'000}, {0, 1}}),
    [](const ::testing::TestParamInfo<DeltaCase>& param) { return std::string(param.param.name); });

TEST_F(BackPressureTest, SoundGoesFirstAndDropsItsOldestWhileTheSocketIsFull) {
    auto [connection, probe] = silentPeer();
    connection.send(socketFiller());
    // 48 in flight, 65 queued: the oldest queued (48) goes. Video waits behind queued sound.
    for (int id = 0; id < 48 + 65; ++id) connection.sendSoundCast(tagged('A', id, 200));
    for (int id = 0; id < 3; ++id)
        connection.sendPrepackedFrame(tagged('V', id, 1000), false, true);
    ASSERT_TRUE(waitUntil([&] { return probe.keyframesNeeded() == 1; }));

    readEverything(connection, 2, 112);
    std::vector<int> expectedSound;
    for (int id = 0; id < 48 + 65; ++id) {
        if (id != 48) expectedSound.push_back(id);
    }
    EXPECT_EQ(sound, expectedSound);
    EXPECT_EQ(video, (std::vector<int>{0, 1}));
}

// ---- The control backlog ------------------------------------------------------------------------

struct BacklogCase {
    const char* name;
    std::size_t commands;
    std::size_t payloadBytes;
};

class ControlBacklogTest : public BackPressureTest,
                           public ::testing::WithParamInterface<BacklogCase> {};

TEST_P(ControlBacklogTest, APeerThatReadsNothingIsLostOnceItsBacklogIsFull) {
    auto [connection, probe] = silentPeer();
    // A video frame fills the socket; the commands wait behind it.
    connection.sendPrepackedFrame(tagged('V', 0, socketFillerBytes), true, true);
    for (std::size_t i = 0; i < GetParam().commands; ++i) {
        connection.send(CommandMessage(CommandType::launchApp, "", "",
                                       std::string(GetParam().payloadBytes, 'c')));
    }
    ASSERT_TRUE(waitUntil([&] { return probe.lost() == 1; }));
    EXPECT_TRUE(probe.sawState(PeerConnectionState::failed));
    EXPECT_FALSE(connection.isReady());
    EXPECT_EQ(diagnostics.messages("PeerConnection").size(), 1u) << logText();
    EXPECT_EQ(diagnostics.messages("控制訊息積壓超過上限").size(), 1u) << logText();
}

INSTANTIATE_TEST_SUITE_P(Limits, ControlBacklogTest,
                         ::testing::Values(BacklogCase{"Count", 257, 100},
                                           BacklogCase{"Bytes", 5, 1 << 20}),
                         [](const ::testing::TestParamInfo<BacklogCase>& param) {
                             return std::string(param.param.name);
                         });

TEST_F(NetTest, StudentFloodedWithPingsWhoseAnswersAreNeverReadDropsTheClient) {
    StudentPeer& student = startStudent(PeerTransport::webSocketParameters());
    SilentWebSocketClient flooder(student.listenPort());
    ASSERT_TRUE(flooder.upgrade());
    const Bytes ping =
        *CommandMessage(CommandType::ping, "", "", std::string(1 << 20, 'p')).encoded();
    // Each pong is as large as its ping; the kernel takes a few, the backlog at most 4 MiB.
    int sent = 0;
    while (sent < 64 && student.status().connectionsLost == 0 && flooder.send(ping)) ++sent;
    ASSERT_TRUE(waitUntil([&] { return student.status().connectionsLost == 1; }))
        << "sent " << sent;
    EXPECT_LT(sent, 32);
    EXPECT_TRUE(flooder.closedByPeer(20s));
    EXPECT_EQ(diagnostics.messages("控制訊息積壓超過上限").size(), 1u) << logText();
}

// ---- Key-frame requests and received video ------------------------------------------------------

TEST_F(NetTest, KeyframeRequestsAreNotHeldBehindASlowVideoHandler) {
    StudentPeer& student = startStudent(PeerTransport::webSocketParameters());
    auto receiver = connectionTo(student, PeerTransport::webSocketParameters());
    auto sender = connectionTo(student, PeerTransport::webSocketParameters());
    // Shared with the handler, which may still be waking up when the test ends.
    struct Gate {
        std::mutex mutex;
        std::condition_variable released;
        bool release = false;
        std::atomic<bool> entered{false};
    };
    auto gate = std::make_shared<Gate>();
    receiver.connection.setOnFrame([gate](Bytes) {
        gate->entered = true;
        std::unique_lock lock(gate->mutex);
        gate->released.wait(lock, [&] { return gate->release; });
    });
    receiver.connection.start();
    sender.connection.start();
    ASSERT_TRUE(waitUntil([&] {
        return receiver.probe.sawState(PeerConnectionState::ready) &&
               sender.probe.sawState(PeerConnectionState::ready) &&
               student.status().connectionsReady == 2;
    }));
    student.sendRawToConsoles(Bytes{'V', 'L', 'F', 'R', 1});
    ASSERT_TRUE(waitUntil([&] { return gate->entered.load(); }));

    sender.connection.setWritesPausedForTesting(true);
    for (int i = 0; i < 5; ++i)
        sender.connection.sendPrepackedFrame(tagged('V', i, 100), false, true);
    const bool requested = waitUntil([&] { return sender.probe.keyframesNeeded() == 1; }, 10s);
    {
        std::lock_guard lock(gate->mutex);
        gate->release = true;
    }
    gate->released.notify_all();
    EXPECT_TRUE(requested);
}

// ---- TCP options on the live sockets ------------------------------------------------------------

struct SocketOptions {
    int noDelay = -1, keepAlive = -1, idle = -1, interval = -1, count = -1;
    bool operator==(const SocketOptions&) const = default;
};

int intOption(int fd, int level, int option) {
    int value = -1;
    socklen_t length = sizeof value;
    return ::getsockopt(fd, level, option, &value, &length) == 0 ? value : -1;
}

struct LiveSocket {
    std::uint16_t localPort = 0;
    std::uint16_t remotePort = 0;
    SocketOptions options;
};

/// Every connected IPv4 TCP socket of this process, with its options as the kernel has them.
std::vector<LiveSocket> liveSockets() {
    std::vector<LiveSocket> sockets;
    DIR* fds = ::opendir("/proc/self/fd");
    if (fds == nullptr) return sockets;
    while (dirent* entry = ::readdir(fds)) {
        const int fd = std::atoi(entry->d_name);
        sockaddr_in local{}, remote{};
        socklen_t localLength = sizeof local, remoteLength = sizeof remote;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
            local.sin_family != AF_INET ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLength) != 0) {
            continue;
        }
        sockets.push_back({ntohs(local.sin_port), ntohs(remote.sin_port),
                           SocketOptions{intOption(fd, IPPROTO_TCP, TCP_NODELAY),
                                         intOption(fd, SOL_SOCKET, SO_KEEPALIVE),
                                         intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE),
                                         intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL),
                                         intOption(fd, IPPROTO_TCP, TCP_KEEPCNT)}});
    }
    ::closedir(fds);
    return sockets;
}

TEST_F(NetTest, BothEndsOfALiveConnectionCarryTheTCPOptions) {
    StudentPeer& student = startStudent(PeerTransport::webSocketParameters());
    auto [connection, probe] = connectionTo(student, PeerTransport::webSocketParameters());
    connection.start();
    connection.send(CommandMessage::hello(PeerNodeRole::teacher, "t", "TeacherApp"));
    ASSERT_TRUE(waitUntil([&] { return probe.firstOfType(CommandType::hello).has_value(); }));

    const std::uint16_t studentPort = student.listenPort();
    const auto sockets = liveSockets();
    const auto console = std::find_if(sockets.begin(), sockets.end(), [&](const LiveSocket& s) {
        return s.remotePort == studentPort;
    });
    ASSERT_NE(console, sockets.end());
    const auto accepted = std::find_if(sockets.begin(), sockets.end(), [&](const LiveSocket& s) {
        return s.localPort == studentPort && s.remotePort == console->localPort;
    });
    ASSERT_NE(accepted, sockets.end());
    const SocketOptions expected{1, 1, 5, 2, 3};
    EXPECT_EQ(console->options, expected);
    EXPECT_EQ(accepted->options, expected);
    EXPECT_TRUE(diagnostics.messages("TCP").empty()) << logText();
}

TEST_F(NetTest, ARefusedTCPOptionIsLoggedAndTheConnectionStillWorks) {
    StudentPeer& student = startStudent(PeerTransport::webSocketParameters());
    PeerTransportParameters parameters = PeerTransport::webSocketParameters();
    parameters.keepAliveIdle = std::chrono::seconds(0);  // the kernel accepts 1 s and more
    auto [connection, probe] = connectionTo(student, parameters);
    connection.start();
    ASSERT_TRUE(waitUntil([&] { return probe.sawState(PeerConnectionState::ready); }));
    const auto lines = diagnostics.messages("TCP 選項設定失敗");
    ASSERT_EQ(lines.size(), 1u) << logText();
    EXPECT_NE(lines[0].find("TCP_KEEPIDLE=0"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace velmora::testing
