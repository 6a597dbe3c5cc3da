// Students in a network namespace behind a lossy veth pair, the sender on the other end (run by
// multicast_loss_test.sh inside the sender's namespace): the frames each student gets whole
// match what the parity groups of the real chunking can repair, they decode, and sound arrives.

#include "e2e/broadcast/ParityTheory.h"
#include "integration/student/StudentTestSupport.h"
#include "multicast/MulticastTransport.h"

namespace velmora::testing {
namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

TEST(MulticastLossTest, DeliveredFramesMatchTheParityTheoryAndSoundArrives) {
    const std::string studentsNamespace = environment("VELMORA_NETNS_PEER");
    const std::string ipProgram = environment("VELMORA_IP_PROGRAM");
    const std::string senderAddress = environment("VELMORA_NETNS_HOME_ADDRESS");
    const std::string studentAddress = environment("VELMORA_NETNS_PEER_ADDRESS");
    const double loss = std::atof(environment("VELMORA_NETNS_LOSS_PER_MILLE").c_str()) / 1000;
    if (studentsNamespace.empty() || ipProgram.empty()) {
        GTEST_SKIP() << "runs inside the namespaces of multicast_loss_test.sh";
    }
    auto store = std::make_shared<MemorySettingsStore>();
    Settings::setShared(store);
    SerialQueue consoleQueue("velmora.test.console");

    // Three students in their namespace, each told by its connection to take the stream from
    // the group on its end of the pair.
    std::vector<std::unique_ptr<StudentProcess>> students;
    std::vector<std::unique_ptr<PeerConnection>> connections;
    for (int i = 0; i < 3; ++i) {
        students.push_back(std::make_unique<StudentProcess>(
            std::vector<std::string>{"--bind", studentAddress, "--multicast-interface",
                                     studentAddress, "--id", "student-" + std::to_string(i)},
            std::vector<std::string>{ipProgram, "netns", "exec", studentsNamespace}));
        const std::uint16_t port = students.back()->port();
        ASSERT_NE(port, 0) << students.back()->process().output();
        connections.push_back(
            std::make_unique<PeerConnection>(PeerEndpoint::hostPort(studentAddress, port),
                                             consoleQueue, PeerTransport::webSocketParameters()));
        connections.back()->start();
        connections.back()->send(CommandMessage::hello(PeerNodeRole::teacher, "teacher-1", "老師"));
        connections.back()->send(CommandMessage(CommandType::streamStart, "teacher-1", "老師",
                                                std::string("multicast")));
    }
    for (auto& student : students) {
        ASSERT_TRUE(student->waitFor([](const nlohmann::json& s) {
            return s["multicast"]["joined"] == true;
        })) << student->status();
    }

    MulticastTransport video;
    MulticastTransport sound;
    video.startSender(MulticastTransport::videoPort, std::nullopt, senderAddress);
    sound.startSender(MulticastTransport::audioPort, std::nullopt, senderAddress);

    // Noisy frames of 320 x 240 at 4 Mbit/s: about a dozen chunks each, key frames every 30.
    const auto clip = encodeClip(320, 240, 60, 30, true, 4'000'000);
    const auto tone = soundPackets(SoundKind::pcm, 60, 5);
    constexpr int rounds = 12;
    double expected = 0;
    std::uint32_t seq = 0;
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t i = 0; i < clip.size(); ++i, ++seq) {
            const Bytes packet = tierPacketOf(clip[i], seq);
            expected += deliveryChance(packet, loss);
            video.send(packet);
            video.drainSendQueue();
            sound.send(tone[i]);
            sound.drainSendQueue();
            // About 60 frames a second: the receivers' buffers never overflow.
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
        }
    }
    const double sent = seq;
    expected /= sent;

    // Everything sent has arrived once the counts stop moving.
    for (auto& student : students) {
        std::uint64_t last = ~0ull;
        ASSERT_TRUE(waitUntil([&] {
            const auto now = statusNumber(student->status(), {"multicast", "vlt2"}) +
                             statusNumber(student->status(), {"decode", "soundDecoded"});
            const bool still = now == last;
            last = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            return still;
        }));
        const nlohmann::json status = student->status();
        const double delivered = static_cast<double>(statusNumber(status, {"multicast", "vlt2"}));
        EXPECT_NEAR(delivered / sent, expected, 0.01)
            << "delivered " << delivered << " of " << sent << "; " << status;
        // Every frame that came whole decodes, or waits for the next key frame after a loss (or
        // after the decoder fell behind on a busy machine and dropped it).
        const nlohmann::json road = status["decode"]["roads"]["multicast.primary"];
        EXPECT_EQ(status["decode"]["decodeErrors"], 0);
        EXPECT_EQ(statusNumber(road, {"decoded"}) + statusNumber(road, {"skipped"}) +
                      statusNumber(road, {"dropped"}),
                  delivered);
        EXPECT_GT(statusNumber(road, {"decoded"}), delivered / 2);
        EXPECT_EQ(road["width"], 320);
        // Sound: single datagrams, lost at the link's rate only (a generous margin: a few hundred
        // packets make a coarse estimate).
        const double heard = static_cast<double>(statusNumber(status, {"decode", "soundDecoded"}));
        EXPECT_GE(heard / sent, 1 - loss - 0.02) << status;
        std::cout << "student " << status["id"] << ": frames " << delivered << "/" << sent
                  << " (theory " << expected * sent << "), sound " << heard << "/" << sent << "\n";
    }
    video.stop();
    sound.stop();
    connections.clear();
    students.clear();
    consoleQueue.drain();
}

}  // namespace
}  // namespace velmora::testing
