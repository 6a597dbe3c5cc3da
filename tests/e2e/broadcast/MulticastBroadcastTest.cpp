// The console's multicast broadcast through a lossy link: an in-process session with the real
// screen broadcaster in one network namespace, three velmora-student processes in another
// behind a veth pair that drops 1 % of what arrives (multicast_broadcast_test.sh makes them and
// runs this program in the console's namespace). Every student decodes the screen, the frames
// each one gets whole match what the parity groups of the frames actually sent can repair, and
// the sound arrives.

#include <mutex>

#include "e2e/broadcast/ConsoleSession.h"
#include "e2e/broadcast/ParityTheory.h"
#include "e2e/broadcast/ScreenAnimator.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

/// What the video sender was handed: the frames and the sum of their chances to arrive whole.
struct SentVideo {
    std::mutex mutex;
    double loss = 0;
    std::uint64_t frames = 0;
    double expected = 0;

    std::pair<std::uint64_t, double> totals() {
        std::lock_guard lock(mutex);
        return {frames, expected};
    }
};

/// The real multicast sender, counting what goes to the video port.
class CountingSender final : public MulticastSender {
  public:
    explicit CountingSender(std::shared_ptr<SentVideo> sent)
        : real(multicastTransportSenderFactory()()), sent(std::move(sent)) {}
    std::optional<std::string> start(std::uint16_t port, const std::string& group) override {
        video = port == MulticastTransport::videoPort;
        return real->start(port, group);
    }
    void send(ByteSpan payload) override {
        count(payload);
        real->send(payload);
    }
    // The router's road for video frames: the real sender keeps the buffer, no copy.
    void sendShared(SharedBytes payload) override {
        count(*payload);
        real->sendShared(std::move(payload));
    }
    void stop() override { real->stop(); }

  private:
    void count(ByteSpan payload) {
        if (!video) return;
        const double chance = deliveryChance(payload, sent->loss);
        std::lock_guard lock(sent->mutex);
        sent->frames += 1;
        sent->expected += chance;
    }

    std::unique_ptr<MulticastSender> real;
    std::shared_ptr<SentVideo> sent;
    std::atomic<bool> video{false};
};

std::uint64_t framesOf(const StudentProcess& student) {
    return statusNumber(student.status(), {"multicast", "vlt2"});
}

TEST(MulticastBroadcastTest, StudentsBehindALossyLinkDecodeAndGetTheTheoreticalShare) {
    const std::string studentsNamespace = environment("VELMORA_NETNS_PEER");
    const std::string ipProgram = environment("VELMORA_IP_PROGRAM");
    const std::string studentAddress = environment("VELMORA_NETNS_PEER_ADDRESS");
    if (studentsNamespace.empty() || ipProgram.empty())
        GTEST_SKIP() << "runs inside the namespaces of multicast_broadcast_test.sh";
    if (!haveScreenAndSound())
        GTEST_SKIP() << "no private X server and PulseAudio (source the services first)";
    Tone tone;
    ASSERT_TRUE(tone.playing());
    ScreenAnimator animator;
    ASSERT_TRUE(animator.ok());

    auto sent = std::make_shared<SentVideo>();
    sent->loss = std::atof(environment("VELMORA_NETNS_LOSS_PER_MILLE").c_str()) / 1000;
    std::vector<std::unique_ptr<StudentProcess>> students;
    std::vector<ConsoleSession::Target> targets;
    for (int i = 0; i < 3; ++i) {
        students.push_back(std::make_unique<StudentProcess>(
            std::vector<std::string>{"--bind", studentAddress, "--multicast-interface",
                                     studentAddress, "--id", "student-" + std::to_string(i)},
            std::vector<std::string>{ipProgram, "netns", "exec", studentsNamespace}));
        targets.push_back(
            {studentAddress, students.back()->port(), "student-" + std::to_string(i)});
        ASSERT_NE(targets.back().port, 0) << students.back()->process().output();
    }

    ConsoleSession console([sent] { return std::make_unique<CountingSender>(sent); });
    console.store->set("velmora.delta.transport", std::string("udp"));
    console.start(targets);
    ASSERT_TRUE(waitUntil([&] { return console.onlineCount() == 3; }, 60s)) << console.log();
    console.run([&] { console.session->startBroadcast(); });
    ASSERT_TRUE(waitUntil([&] { return console.broadcastActive(); }, 60s)) << console.log();

    // Counting starts once every student has joined and takes frames.
    for (auto& student : students)
        ASSERT_TRUE(student->waitForNumber({"multicast", "vlt2"}, 5, 90s))
            << student->status() << console.log();
    const auto [sentBefore, expectedBefore] = sent->totals();
    std::vector<std::uint64_t> before;
    for (auto& student : students) before.push_back(framesOf(*student));
    // About 50 s of frames: enough that chance stays well inside the point the share may miss
    // the theory by.
    ASSERT_TRUE(waitUntil([&] { return sent->totals().first >= sentBefore + 1500; }, 240s))
        << "frames sent: " << sent->totals().first - sentBefore;
    console.run([&] { console.session->toggleBroadcast(); });
    ASSERT_TRUE(waitUntil([&] { return !console.broadcastActive(); }, 30s));

    const auto [sentAfter, expectedAfter] = sent->totals();
    const double frames = static_cast<double>(sentAfter - sentBefore);
    const double expected = (expectedAfter - expectedBefore) / frames;
    for (std::size_t i = 0; i < students.size(); ++i) {
        auto& student = *students[i];
        std::uint64_t last = ~0ull;
        ASSERT_TRUE(waitUntil([&] {  // everything in flight has arrived once counts stand still
            const auto now = framesOf(student);
            const bool still = now == last;
            last = now;
            std::this_thread::sleep_for(300ms);
            return still;
        }));
        nlohmann::json status = student.status();
        const double delivered = static_cast<double>(framesOf(student) - before[i]);
        EXPECT_NEAR(delivered / frames, expected, 0.01)
            << "delivered " << delivered << " of " << frames << "; " << status;
        const nlohmann::json road =
            status["decode"]["roads"].value("multicast.primary", nlohmann::json::object());
        EXPECT_EQ(status["decode"]["decodeErrors"], 0) << status;
        EXPECT_GT(statusNumber(road, {"decoded"}), 0u) << status;
        EXPECT_GT(statusNumber(road, {"width"}), 0u) << status;
        EXPECT_GT(statusNumber(status, {"decode", "soundDecoded"}), 10u) << status;
        std::cout << "student " << i << ": frames " << delivered << "/" << frames << " (theory "
                  << expected * frames << "), sound "
                  << statusNumber(status, {"decode", "soundDecoded"}) << "\n";
    }
}

}  // namespace
}  // namespace velmora::testing
