// The console's connection against the reference student over real sockets on 127.0.0.1.

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <tuple>

#include "NetTestSupport.h"
#include "media/AirPlayAudioPacket.h"
#include "media/MediaPayload.h"
#include "media/MultiDisplayStreamPacket.h"
#include "media/RelayFramePacket.h"
#include "platform/Clock.h"
#include "platform/VirtualEventLoop.h"
#include "protocol/RelayPayloads.h"
#include "sound/SoundCastPacket.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

/// A "VLT2" primary-tier packet around an H.264 frame of `size` access-unit bytes.
SharedBytes tierPacket(std::uint32_t seq, bool keyframe, std::size_t size = 1000) {
    // Every byte of the access unit has the same value, so only `size` matters; the frame is then
    // wrapped as a primary-tier packet stamped with the current microsecond time, and handed out
    // as a shared pointer to const so a queue can hold it as built.
    const Bytes accessUnit(size, 0x65);
    const Bytes frame =
        MediaPayload::packH264Frame(accessUnit, keyframe, std::nullopt, std::nullopt);
    return std::make_shared<const Bytes>(
        RelayFramePacket::pack(StreamTier::primary, seq, RelayFramePacket::nowMicros(), frame));
}

// Each call builds a fresh 200-byte encoded unit with identical fixed fields, so only `seq`
// differs between packets; the student's sequence-gap counter in the sound test relies on that.
SharedBytes soundPacket(std::uint32_t seq) {
    const Bytes unit(200, 0x21);
    return std::make_shared<const Bytes>(SoundCastPacket::packEncoded(
        7, seq, 480, SoundCastPacket::flagAACELD, RelayFramePacket::nowMicros(), unit));
}

// The keyframe flag goes both into the packed frame and into sendPrepackedFrame, because the
// connection's queue rules read the argument rather than parsing the packet.
void sendFrame(PeerConnection& connection, std::uint32_t seq, bool keyframe) {
    connection.sendPrepackedFrame(tierPacket(seq, keyframe), keyframe, /*isH264=*/true);
}

// ---- Greeting, over ws and wss, as student and as relay --------------------------------------

class GreetingTest : public NetTest,
                     public ::testing::WithParamInterface<std::tuple<bool, PeerNodeRole>> {};

// Runs four times, once per (tls, role) pair; setting a PIN is what makes the student report TLS,
// as the later status check expects.
TEST_P(GreetingTest, AnswersHelloWithItsRoleAndEchoesPings) {
    const auto [tls, role] = GetParam();
    if (tls) setPIN("4826");
    StudentPeer& student = startStudent(PeerTransport::webSocketParameters(), role);
    auto [connection, probe] = connectionTo(student, PeerTransport::webSocketParameters());
    connection.start();
    // The ping payload is an arbitrary string that the student must return unchanged in its pong.
    connection.send(CommandMessage::hello(PeerNodeRole::teacher, "teacher-1", "TeacherApp"));
    connection.send(CommandMessage(CommandType::ping, "", "", std::string("752000000.25")));

    // Only the pong is waited for and the hello is dereferenced unchecked below, so the student's
    // hello must reach the probe before its pong.
    ASSERT_TRUE(waitUntil([&] { return probe.firstOfType(CommandType::pong).has_value(); }));
    const CommandMessage hello = *probe.firstOfType(CommandType::hello);
    EXPECT_EQ(hello.declaredRole(), role);
    EXPECT_EQ(hello.senderID, "student-id-0");
    EXPECT_EQ(hello.senderName, "學生0");
    EXPECT_EQ(hello.authTag.has_value(), tls);  // tagged whenever a PIN is set
    // A relay's hello carries a RelayRegisterPayload, decoded here with empty strings for its two
    // extra arguments, whose announced port must equal the port the student actually listens on.
    if (role == PeerNodeRole::relay) {
        auto announced = RelayRegisterPayload::decode(hello.payload, "", "");
        ASSERT_TRUE(announced);
        EXPECT_EQ(announced->listenPort, student.listenPort());
    }
    EXPECT_EQ(probe.firstOfType(CommandType::pong)->payload, "752000000.25");

    EXPECT_TRUE(probe.sawState(PeerConnectionState::ready));
    EXPECT_TRUE(connection.isReady());
    // The console's view of the far end must be the loopback address and the listening port it
    // dialled.
    const auto remote = connection.remoteEndpoint();
    ASSERT_TRUE(remote);
    EXPECT_EQ(remote->host, "127.0.0.1");
    EXPECT_EQ(remote->port, student.listenPort());

    // The student's own counters confirm one ready connection and exactly one hello and one ping,
    // so nothing was duplicated or retried.
    const StudentStatus status = student.status();
    EXPECT_EQ(status.tls, tls);
    EXPECT_EQ(status.connectionsReady, 1u);
    EXPECT_EQ(status.commandsByType.at("hello"), 1u);
    EXPECT_EQ(status.commandsByType.at("ping"), 1u);
    // The first command the student recorded is the console's hello, carrying the name the console
    // sent.
    EXPECT_EQ(student.receivedCommands().front().senderName, "TeacherApp");
}

// Combine yields every pairing of plain or TLS with student or relay role, four cases in all.
INSTANTIATE_TEST_SUITE_P(Transports, GreetingTest,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::Values(PeerNodeRole::student,
                                                              PeerNodeRole::relay)));

// ---- Classroom rules on the student's receive path ---------------------------------------------

TEST_F(NetTest, StudentRefusesForgedCommandsAndKeepsNoPassword) {
    // With a PIN set, one lock carries a forged 44-character auth tag and one carries none; both
    // must be refused.
    setPIN("9173");
    StudentPeer& student = startStudent(PeerTransport::webSocketParameters());
    auto [connection, probe] = connectionTo(student, PeerTransport::webSocketParameters());
    connection.start();
    connection.send(CommandMessage::withFields(CommandType::lock, "", "", std::nullopt,
                                               Clock::referenceNow(), std::string(44, 'A')));
    connection.send(CommandMessage::withFields(CommandType::lock, "", "", std::nullopt,
                                               Clock::referenceNow(), std::nullopt));
    // setAdminPassword is let through but, as the loop below checks, arrives with its payload
    // removed.
    connection.send(CommandMessage(CommandType::setAdminPassword, "", "", std::string("s3cret")));
    // The unlock is the marker: commands on one connection arrive in order, so once it is counted
    // every earlier command has already been accepted or refused.
    connection.send(CommandMessage(CommandType::unlock));
    ASSERT_TRUE(waitUntil([&] { return commandCount(student, "unlock") == 1; }));

    EXPECT_EQ(commandCount(student, "lock"), 0u);
    EXPECT_EQ(commandCount(student, "setAdminPassword"), 1u);
    for (const ReceivedCommand& command : student.receivedCommands()) {
        if (command.type == CommandType::setAdminPassword) {
            EXPECT_FALSE(command.payload);
        }
    }
    // The refusal must also be logged with this exact text.
    EXPECT_NE(logText().find("拒絕未通過教室 PIN 驗證的非法控制指令: lock"), std::string::npos);
}

// With no PIN set, deleteAllFiles and setAdminPassword are refused outright while an ordinary lock
// still passes; the lock, sent last, is the marker to wait for.
TEST_F(NetTest, WithoutPINStudentRefusesHighRiskCommands) {
    StudentPeer& student = startStudent(PeerTransport::webSocketParameters());
    auto [connection, probe] = connectionTo(student, PeerTransport::webSocketParameters());
    connection.start();
    connection.send(CommandMessage(CommandType::deleteAllFiles));
    connection.send(CommandMessage(CommandType::setAdminPassword, "", "", std::string("pw")));
    connection.send(CommandMessage(CommandType::lock));
    ASSERT_TRUE(waitUntil([&] { return commandCount(student, "lock") == 1; }));
    EXPECT_EQ(commandCount(student, "deleteAllFiles"), 0u);
    EXPECT_EQ(commandCount(student, "setAdminPassword"), 0u);
    EXPECT_NE(logText().find("未設定教室 PIN，已拒絕高風險指令: deleteAllFiles"),
              std::string::npos);
}

// ---- Transport agreement
// -------------------------------------------------------------------------

TEST_F(NetTest, DifferentPINsNeverConnect) {
    // Mismatched PINs make the handshake fail: the probe must see exactly one loss and the failed
    // state, never ready, and the student one handshake failure with no command, not even the lock
    // sent here, delivered.
    StudentPeer& student = startStudent(parametersFor("1111"));
    auto [connection, probe] = connectionTo(student, parametersFor("2222"));
    connection.start();
    connection.send(CommandMessage(CommandType::lock));
    ASSERT_TRUE(waitUntil([&] { return probe.lost() == 1; }));
    EXPECT_TRUE(probe.sawState(PeerConnectionState::failed));
    EXPECT_FALSE(probe.sawState(PeerConnectionState::ready));
    EXPECT_TRUE(connection.isClosedState());
    ASSERT_TRUE(waitUntil([&] { return student.status().handshakeFailures == 1; }));
    EXPECT_EQ(student.status().connectionsReady, 0u);
    EXPECT_EQ(student.status().commandsTotal, 0u);
}

// Checks both mismatches at once, a plain console against a PIN student and a PIN console against
// a plain one; neither side may ever reach ready.
TEST_F(NetTest, PlainAndEncryptedEndsDoNotTalk) {
    StudentPeer& secure = startStudent(parametersFor("5555"));
    StudentPeer& plain = startStudent(parametersFor(std::nullopt));
    auto toSecure = connectionTo(secure, parametersFor(std::nullopt));
    auto toPlain = connectionTo(plain, parametersFor("5555"));
    toSecure.connection.start();
    toPlain.connection.start();
    ASSERT_TRUE(waitUntil([&] { return toSecure.probe.lost() == 1 && toPlain.probe.lost() == 1; }));
    EXPECT_FALSE(toSecure.probe.sawState(PeerConnectionState::ready));
    EXPECT_FALSE(toPlain.probe.sawState(PeerConnectionState::ready));
    EXPECT_EQ(secure.status().connectionsReady + plain.status().connectionsReady, 0u);
}

// ---- Control messages before ready -----------------------------------------------------------

TEST_F(NetTest, SixtyFourCommandsWaitForReadyInOrder) {
    // Seventy commands are queued before start; only the first 64 survive, so payloads 0 to 63
    // arrive in order and 64 to 69 are dropped.
    StudentPeer& student = startStudent(PeerTransport::webSocketParameters());
    auto [connection, probe] = connectionTo(student, PeerTransport::webSocketParameters());
    for (int i = 0; i < 70; ++i) {
        connection.send(CommandMessage(CommandType::launchApp, "", "", std::to_string(i)));
    }
    connection.start();
    ASSERT_TRUE(waitUntil([&] { return probe.sawState(PeerConnectionState::ready); }));
    // Sent after ready, the unlock marks the point by which every queued launchApp has been
    // delivered.
    connection.send(CommandMessage(CommandType::unlock));
    ASSERT_TRUE(waitUntil([&] { return commandCount(student, "unlock") == 1; }));

    std::vector<std::string> payloads;
    for (const auto& command : student.receivedCommands()) {
        if (command.type == CommandType::launchApp) payloads.push_back(*command.payload);
    }
    ASSERT_EQ(payloads.size(), 64u);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(payloads[i], std::to_string(i));
}

// ---- Video and audio queue rules over a real socket ------------------------------------------

class MediaTest : public NetTest {
  protected:
    /// A ready ws connection to a fresh student, with its writer held.
    PeerConnection& readyConnection(EventLoop* timeSource = nullptr) {
        // The student and probe are owned by the harness; only pointers are kept here, so tests
        // must not outlive the fixture's connections.
        StudentPeer& student = startStudent(PeerTransport::webSocketParameters());
        studentPeer = &student;
        auto client = connectionTo(student, PeerTransport::webSocketParameters(), timeSource);
        probe = &client.probe;
        client.connection.start();
        // EXPECT rather than ASSERT because gtest's fatal assertions cannot be used in a function
        // that returns a value.
        EXPECT_TRUE(waitUntil([&] { return client.probe.sawState(PeerConnectionState::ready); }));
        // Paused writes keep media in the connection's queue, so each test can fill it and then
        // observe what the queue rules kept.
        client.connection.setWritesPausedForTesting(true);
        return client.connection;
    }

    StudentPeer* studentPeer = nullptr;
    ConnectionProbe* probe = nullptr;
};

// With writes paused, the first two deltas are kept and the next two wait; the keyframe discards
// the waiting pair and takes the next slot, so unpausing delivers 0, 1 and 4, three packets with
// gaps at 2 and 3.
TEST_F(MediaTest, KeyframeFlushesQueuedDeltasAndGoesNext) {
    PeerConnection& connection = readyConnection();
    for (std::uint32_t seq = 0; seq < 4; ++seq) sendFrame(connection, seq, false);  // 2 + 2
    sendFrame(connection, 4, true);
    connection.setWritesPausedForTesting(false);
    ASSERT_TRUE(waitUntil([&] { return studentPeer->status().tierPackets.count == 3; }));
    // A delta after the keyframe is accepted normally, bringing the count to four.
    sendFrame(connection, 5, false);
    ASSERT_TRUE(waitUntil([&] { return studentPeer->status().tierPackets.count == 4; }));

    const MediaCounters video = studentPeer->status().tierPackets;
    EXPECT_EQ(video.keyframes, 1u);
    EXPECT_EQ(video.sequenceGaps, 2u);  // 2 and 3 never left
    // No keyframe request was posted because the queue never refused a delta here.
    EXPECT_EQ(probe->keyframesNeeded(), 0);
}

TEST_F(MediaTest, DeltasWaitForAKeyframeAndRequestsComeAtMostEveryTwoSeconds) {
    // A virtual clock drives the connection's timers, so the two-second request spacing is tested
    // without real waiting.
    VirtualEventLoop clock;
    PeerConnection& connection = readyConnection(&clock);
    for (std::uint32_t seq = 0; seq < 4; ++seq) sendFrame(connection, seq, false);
    // Frame 4 finds the queue full; it is dropped and the first keyframe request is posted.
    sendFrame(connection, 4, false);  // no room: dropped, keyframe requested
    ASSERT_TRUE(waitUntil([&] { return probe->keyframesNeeded() == 1; }));
    sendFrame(connection, 5, false);
    // At 1.9 s after the first request, frame 6 is dropped without a second request; at 2.1 s
    // frame 7 triggers the second one.
    clock.advance(1900ms);
    sendFrame(connection, 6, false);  // still dropped, no new request within 2 s
    clock.advance(200ms);
    sendFrame(connection, 7, false);  // dropped; 2.1 s since the request
    ASSERT_TRUE(waitUntil([&] { return probe->keyframesNeeded() == 2; }));

    // The keyframe also flushes queued deltas 2 and 3, so the student receives 0, 1, 8 and 9: four
    // packets and six missing sequence numbers, 2 through 7.
    sendFrame(connection, 8, true);
    sendFrame(connection, 9, false);  // after the keyframe, deltas are taken again
    connection.setWritesPausedForTesting(false);
    ASSERT_TRUE(waitUntil([&] { return studentPeer->status().tierPackets.count == 4; }));
    EXPECT_EQ(studentPeer->status().tierPackets.sequenceGaps, 6u);  // 2..7
    EXPECT_EQ(studentPeer->status().tierPackets.keyframes, 1u);
    // Real time is allowed to pass so a stray third request, if one had been posted, would have
    // reached the probe.
    std::this_thread::sleep_for(50ms);  // a third request would have been posted by now
    EXPECT_EQ(probe->keyframesNeeded(), 2);
}

TEST_F(MediaTest, SixtyFiveQueuedSoundPacketsDropTheOldest) {
    PeerConnection& connection = readyConnection();
    // 113 packets in total: the first 48 are kept, the following 65 overflow a sound queue by one,
    // and the oldest queued packet, 48, is evicted, so 112 arrive with a single gap.
    for (std::uint32_t seq = 0; seq < 48 + 65; ++seq) connection.sendSoundCast(soundPacket(seq));
    connection.setWritesPausedForTesting(false);
    ASSERT_TRUE(waitUntil([&] { return studentPeer->status().sound.count == 112; }));
    EXPECT_EQ(studentPeer->status().sound.sequenceGaps, 1u);  // packet 48, the oldest queued
}

// ---- Receiving -------------------------------------------------------------------------------

TEST_F(NetTest, ReceivedMessagesAreClassifiedAndDeliveredOnTheirQueues) {
    StudentPeer& student = startStudent(PeerTransport::webSocketParameters());
    auto [connection, probe] = connectionTo(student, PeerTransport::webSocketParameters());
    // Shared and mutex-guarded because the callbacks run on the connection's own threads, as the
    // thread-name checks show.
    struct Seen {
        std::mutex mutex;
        std::vector<std::string> frames, frameThreads;
        int sound = 0, audio = 0, airPlay = 0;
        std::string soundThread;
    };
    auto seen = std::make_shared<Seen>();
    connection.setOnFrame([seen](Bytes frame) {
        std::lock_guard lock(seen->mutex);
        seen->frames.emplace_back(frame.begin(), frame.end());
        seen->frameThreads.push_back(threadName());
    });
    connection.setOnSoundCast([seen](Bytes) {
        std::lock_guard lock(seen->mutex);
        ++seen->sound;
        seen->soundThread = threadName();
    });
    connection.setOnAudio([seen](Bytes pcm, AudioFormatInfo format) {
        std::lock_guard lock(seen->mutex);
        if (pcm.size() == 4 && format.sampleRate == 48000) ++seen->audio;
    });
    connection.setOnAirPlayAudio([seen](AirPlayAudioPacket packet) {
        std::lock_guard lock(seen->mutex);
        if (packet.sequenceNumber == 9) ++seen->airPlay;
    });
    connection.start();
    ASSERT_TRUE(waitUntil([&] { return student.status().connectionsReady == 1; }));

    // Each raw message below tests one classification: a sound packet, a tier packet wrapping
    // "inner", a four-byte-prefixed frame "abc", a display packet "xyz", 4 bytes of 48 kHz audio,
    // two AirPlay packets, a 17-byte string too short to be a tier packet, and unrecognised bytes.
    auto bytesOf = [](std::string_view text) { return Bytes(text.begin(), text.end()); };
    AirPlayAudioPacket airPlay;
    airPlay.sequenceNumber = 9;
    airPlay.sampleRate = 44100;
    airPlay.channels = 2;
    airPlay.bits = 16;
    airPlay.pcm = {1, 2, 3, 4};
    // A copy of the valid AirPlay packet with zero channels; it must fail to unpack, so the
    // AirPlay count stays at one.
    AirPlayAudioPacket silentChannels = airPlay;
    silentChannels.channels = 0;  // does not unpack
    MultiDisplayStreamPacket display;
    display.videoData = bytesOf("xyz");

    student.sendRawToConsoles(*soundPacket(1));
    student.sendRawToConsoles(RelayFramePacket::pack(StreamTier::primary, 1, 2, bytesOf("inner")));
    student.sendRawToConsoles(bytesOf("VLFRabc"));
    student.sendRawToConsoles(display.pack());
    student.sendRawToConsoles(
        MediaPayload::packAudio(Bytes{1, 2, 3, 4}, {48000, 2, 16, false, true}));
    student.sendRawToConsoles(airPlay.pack());
    student.sendRawToConsoles(silentChannels.pack());
    student.sendRawToConsoles(bytesOf("VLT2............."));  // 17 bytes: not a tier packet
    student.sendRawToConsoles(bytesOf("abcd"));
    // The only real command; probe.received() must hold it alone, proving none of the raw messages
    // was mistaken for a command.
    student.sendToConsoles(CommandMessage(CommandType::requestKeyframe));

    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(seen->mutex);
        return seen->frames.size() == 3 && seen->sound == 1 && seen->audio == 1 &&
               seen->airPlay == 1 && probe.firstOfType(CommandType::requestKeyframe);
    }));
    // Waiting a little longer lets any wrongly classified message arrive before the exact checks.
    std::this_thread::sleep_for(50ms);
    std::lock_guard lock(seen->mutex);
    EXPECT_EQ(seen->frames, (std::vector<std::string>{"inner", "abc", "xyz"}));
    // Frames are delivered on the callback thread and sound on the separate audio thread, each
    // identified by its thread name.
    EXPECT_EQ(seen->frameThreads.front(), "velmora.peer.cb");
    EXPECT_EQ(seen->soundThread, "velmora.peer.au");
    EXPECT_EQ(seen->airPlay, 1);
    EXPECT_EQ(probe.received().size(), 1u);
}

TEST_F(NetTest, SixteenMebibyteMessagesPassAndLargerOnesEndTheConnection) {
    StudentPeer& student = startStudent(PeerTransport::webSocketParameters());
    auto [connection, probe] = connectionTo(student, PeerTransport::webSocketParameters());
    auto frameSizes = std::make_shared<std::vector<std::size_t>>();
    auto mutex = std::make_shared<std::mutex>();
    connection.setOnFrame([frameSizes, mutex](Bytes frame) {
        std::lock_guard lock(*mutex);
        frameSizes->push_back(frame.size());
    });
    connection.start();
    ASSERT_TRUE(waitUntil([&] { return student.status().connectionsReady == 1; }));

    // Exactly 16 MiB with the frame magic in front is still accepted and delivered as a frame
    // without its 4-byte prefix, 16777212 bytes.
    constexpr std::size_t limit = 16 * 1024 * 1024;
    Bytes largest(limit, 0x55);
    std::copy(PeerConnection::frameMagic.begin(), PeerConnection::frameMagic.end(),
              largest.begin());
    student.sendRawToConsoles(largest);
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(*mutex);
        return frameSizes->size() == 1;
    }));
    EXPECT_EQ(frameSizes->front(), limit - 4);
    EXPECT_EQ(probe.lost(), 0);

    // One byte over the limit ends the connection instead, reported once as a loss and logged.
    largest.push_back(0x55);
    student.sendRawToConsoles(std::move(largest));
    ASSERT_TRUE(waitUntil([&] { return probe.lost() == 1; }));
    EXPECT_TRUE(connection.isClosedState());
    EXPECT_NE(logText().find("PeerConnection 接收中斷: "), std::string::npos);
}

// ---- Closing ---------------------------------------------------------------------------------

TEST_F(NetTest, LossIsReportedOnceWhenCloseAndPeerLossRace) {
    // Ten rounds alternate whether the student drops its side before or after the console's first
    // close; close is called twice per round to check that repeats are harmless.
    StudentPeer& student = startStudent(PeerTransport::webSocketParameters());
    for (int round = 0; round < 10; ++round) {
        auto [connection, probe] = connectionTo(student, PeerTransport::webSocketParameters());
        connection.start();
        ASSERT_TRUE(waitUntil([&] { return probe.sawState(PeerConnectionState::ready); }));
        ASSERT_TRUE(waitUntil([&] { return student.status().connectionsOpen == 1; }));
        // The student's end goes (a receive error or close frame here) while this end closes
        // (a cancellation), in either order.
        if (round % 2 == 0) student.dropConnections();
        connection.close();
        if (round % 2 == 1) student.dropConnections();
        connection.close();
        ASSERT_TRUE(waitUntil([&] { return probe.lost() >= 1; }));
        ASSERT_TRUE(waitUntil([&] { return student.status().connectionsOpen == 0; }));
        // Draining the console queue runs any loss callback still posted, so a duplicate report
        // would be counted before the check.
        std::this_thread::sleep_for(20ms);
        consoleQueue.drain();
        EXPECT_EQ(probe.lost(), 1) << "round " << round;
        EXPECT_TRUE(probe.sawState(PeerConnectionState::cancelled));
    }
}

// A message sent after sendAndClose is discarded because the connection is already closing; only
// shutdown reaches the student.
TEST_F(NetTest, SendAndCloseWhenReadySendsTheMessageThenCloses) {
    StudentPeer& student = startStudent(PeerTransport::webSocketParameters());
    auto [connection, probe] = connectionTo(student, PeerTransport::webSocketParameters());
    connection.start();
    ASSERT_TRUE(waitUntil([&] { return probe.sawState(PeerConnectionState::ready); }));
    connection.sendAndClose(CommandMessage(CommandType::shutdown));
    connection.send(CommandMessage(CommandType::lock));  // too late: closing
    ASSERT_TRUE(waitUntil([&] { return probe.lost() == 1; }));
    ASSERT_TRUE(waitUntil([&] { return student.status().connectionsLost == 1; }));
    EXPECT_EQ(commandCount(student, "shutdown"), 1u);
    EXPECT_EQ(commandCount(student, "lock"), 0u);
}

// Before ready, sendAndClose queues behind earlier messages, so lock and then restart are both
// delivered before the close.
TEST_F(NetTest, SendAndCloseBeforeReadyDeliversThenCloses) {
    StudentPeer& student = startStudent(PeerTransport::webSocketParameters());
    auto [connection, probe] = connectionTo(student, PeerTransport::webSocketParameters());
    connection.send(CommandMessage(CommandType::lock));
    connection.sendAndClose(CommandMessage(CommandType::restart));
    connection.start();
    ASSERT_TRUE(waitUntil([&] { return probe.lost() == 1; }));
    ASSERT_TRUE(waitUntil([&] { return student.status().connectionsLost == 1; }));
    EXPECT_EQ(commandCount(student, "lock"), 1u);
    EXPECT_EQ(commandCount(student, "restart"), 1u);
}

/// A TCP port that accepts connections into its backlog and never answers.
class SilentListener {
  public:
    // Binding to port 0 lets the kernel pick a free loopback port, read back with getsockname; the
    // socket listens with a backlog of 8 and never accepts, so connections stay in preparing.
    SilentListener() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd, 8);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    // Closing the socket releases the port and refuses any still-pending connections.
    ~SilentListener() { ::close(fd); }

    int fd = -1;
    std::uint16_t port = 0;
};

// The guard is the larger of 0.2 s and 0.4 s, so 400 ms: at 390 ms of virtual time the connection
// must still be open, and at 410 ms it must be cancelled.
TEST_F(NetTest, SendAndCloseThatNeverGetsReadyClosesAfterTheGuard) {
    SilentListener silent;
    VirtualEventLoop clock;
    auto [connection, probe] = connectionTo(PeerEndpoint::hostPort("127.0.0.1", silent.port),
                                            parametersFor(std::nullopt), &clock);
    connection.sendAndClose(CommandMessage(CommandType::restart));  // guard: max(4 × 0.05, 0.4)
    connection.start();
    // Preparing means the dial has started, so the guard timer is running against the virtual
    // clock.
    ASSERT_TRUE(waitUntil([&] { return probe.sawState(PeerConnectionState::preparing); }));

    clock.advance(390ms);
    // A real pause lets any work posted by the virtual advance run before asserting nothing
    // happened.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(connection.isClosedState());
    EXPECT_EQ(probe.lost(), 0);

    clock.advance(20ms);
    ASSERT_TRUE(waitUntil([&] { return probe.lost() == 1; }));
    EXPECT_TRUE(connection.isClosedState());
    EXPECT_TRUE(probe.sawState(PeerConnectionState::cancelled));
}

// Destroying the connection closes the socket, so the student counts a loss, but the console must
// see no loss callback and no cancelled state afterwards.
TEST_F(NetTest, DestroyingTheConnectionDeliversNothingMore) {
    StudentPeer& student = startStudent(PeerTransport::webSocketParameters());
    auto [connection, probe] = connectionTo(student, PeerTransport::webSocketParameters());
    connection.start();
    ASSERT_TRUE(waitUntil([&] { return probe.sawState(PeerConnectionState::ready); }));
    connections.clear();  // the owner lets go
    ASSERT_TRUE(waitUntil([&] { return student.status().connectionsLost == 1; }));
    std::this_thread::sleep_for(20ms);
    consoleQueue.drain();
    EXPECT_EQ(probe.lost(), 0);
    EXPECT_FALSE(probe.sawState(PeerConnectionState::cancelled));
}

// The process may end while a dropped connection still has work queued on the networking
// threads; the exit-time teardown must release it without touching freed strands.
TEST_F(NetTest, ProcessExitsCleanlyWithConnectionWorkStillQueued) {
    // The threadsafe style re-executes the test binary for the child instead of only forking,
    // needed because networking threads are already running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto exitWithWorkQueued = [this] {
        StudentPeer& student = startStudent(PeerTransport::webSocketParameters());
        auto [connection, probe] = connectionTo(student, PeerTransport::webSocketParameters());
        connection.start();
        // If the connection never gets ready, _Exit skips exit handlers and returns 3, so the test
        // fails rather than passing for the wrong reason.
        if (!waitUntil([&] { return probe.sawState(PeerConnectionState::ready); })) std::_Exit(3);
        // Thirty-two frames, the first a keyframe, keep the networking threads busy while the
        // connection is dropped.
        for (std::uint32_t seq = 0; seq < 32; ++seq) sendFrame(connection, seq, seq == 0);
        connections.clear();  // its close is now queued behind the frames
        // std::exit runs the exit-time teardown with that work still queued; the test demands exit
        // code 0 and accepts any output.
        std::exit(0);
    };
    EXPECT_EXIT(exitWithWorkQueued(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velmora::testing
