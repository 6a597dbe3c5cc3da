/*
 * Measures how multicast frames survive random datagram loss. A Harness sends 300 pseudo-random
 * numbered frames through a sender and receiver on loopback, one frame at a time. The receiver's
 * drop hook counts every datagram, drops some at random, and records the survivors per message id
 * and parity group. Delivered payloads are checked against frames regenerated from their embedded
 * number. The parameterised test then requires that every delivered frame is intact, that every
 * repairable frame is delivered, that at least one frame was repaired, and that enough frames are
 * delivered overall.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "multicast/MulticastTransport.h"
#include "platform/Settings.h"

// Loss is injected by the receiver's drop hook, so the traffic never leaves loopback. Every
// datagram the hook sees is either kept or dropped at random; a frame whose parity groups each
// lost at most one datagram must come out whole.

namespace velmora {
namespace {

constexpr const char* testGroup = "239.255.77.42";
constexpr const char* loopback = "127.0.0.1";
// Groups 0–2 carry 8 chunks each and group 3 carries 7, which is 31 chunks; the run's accounting
// below hard-codes these counts.
constexpr std::size_t frameSize = 42'000;  // 31 chunks, 4 parity groups
constexpr int frameCount = 300;

// The content depends only on `number`, so deliver() can rebuild the expected bytes from the
// number stored at offset 8.
Bytes numberedKeyframe(std::uint32_t number) {
    Bytes frame(frameSize);
    // The seed is number + 1, so frame 0 does not use seed 0.
    std::mt19937 bytes(number + 1);
    for (auto& b : frame) b = static_cast<std::uint8_t>(bytes());
    std::copy(MulticastTransport::videoMagic.begin(), MulticastTransport::videoMagic.end(),
              frame.begin());
    frame[4] = 1;
    storeBE32(frame.data() + 8, number);
    return frame;
}

// These are tallies of one run over all frameCount frames.
struct LossRun {
    int delivered = 0;
    int intact = 0;
    int repairable = 0;  // frames with at most one loss in every group
    int repairableDelivered = 0;
    int repaired = 0;  // delivered although a datagram was dropped
};

class Harness {
  public:
    explicit Harness(double lossRate) : loss(lossRate) {}

    LossRun run(std::uint16_t port) {
        MulticastTransport receiver;
        // The hook returns true to drop a datagram; it runs before the receiver sees the datagram,
        // so a dropped datagram never reaches reassembly.
        receiver.setReceiveDropFilterForTesting([this](ByteSpan d) { return decide(d); });
        receiver.startReceiver(port, loopback, [this](ByteSpan p) { deliver(p); });
        MulticastTransport sender;
        sender.startSender(port, testGroup, loopback);

        // 31 chunks plus 4 parity datagrams make 35 datagrams per frame, whether or not they are
        // dropped.
        const std::size_t perFrame = 31 + 4;
        for (int i = 0; i < frameCount; ++i) {
            sender.send(numberedKeyframe(static_cast<std::uint32_t>(i)));
            sender.drainSendQueue();
            // One frame at a time, so the socket buffer never overflows on a busy machine: the
            // only losses are the injected ones.
            std::unique_lock lock(mutex);
            // A timeout does not fail the test; sending simply moves on to the next frame.
            changed.wait_for(lock, std::chrono::seconds(5),
                             [&] { return seen >= perFrame * static_cast<std::size_t>(i + 1); });
        }
        receiver.stop();

        std::lock_guard lock(mutex);
        LossRun result;
        result.delivered = static_cast<int>(deliveredFrames.size());
        for (int i = 0; i < frameCount; ++i) {
            // Frame i is taken to carry message id baseID + i, with baseID being the id of the
            // first datagram the hook saw.
            const std::uint32_t id = baseID + static_cast<std::uint32_t>(i);
            bool ok = true;
            for (int group = 0; group < 4; ++group) {
                const auto key = std::make_pair(id, group);
                const int got = received.count(key) ? received.at(key) : 0;
                // For example, group 0 has 9 datagrams, so the frame stays repairable only while
                // at least 8 of them arrived.
                const int size = group == 3 ? 7 + 1 : 8 + 1;  // chunks + parity
                if (got < size - 1) ok = false;
            }
            const bool delivered = deliveredFrames.count(static_cast<std::uint32_t>(i)) > 0;
            if (ok) {
                result.repairable += 1;
                if (delivered) result.repairableDelivered += 1;
            }
            // A frame counts as repaired if it was delivered even though at least one of its
            // datagrams was dropped.
            if (delivered && droppedMessages.count(id)) result.repaired += 1;
        }
        result.intact = intactCount;
        return result;
    }

  private:
    bool decide(ByteSpan d) {
        std::lock_guard lock(mutex);
        seen += 1;
        changed.notify_all();
        // Datagrams shorter than 12 bytes are kept and counted in `seen`, but they are never
        // dropped or tallied by group.
        if (d.size() < 12) return false;
        const std::uint32_t id = loadBE32(d.data() + 4);
        if (!haveBase) {
            baseID = id;
            haveBase = true;
        }
        // Chunk index and parity group start share offset 8.
        const int group = loadBE16(d.data() + 8) / 8;
        // The generator has a fixed seed, but the order in which datagrams reach the hook decides
        // which ones are dropped.
        if (std::bernoulli_distribution(loss)(random)) {
            droppedMessages.insert(id);
            return true;
        }
        received[{id, group}] += 1;
        return false;
    }
    void deliver(ByteSpan payload) {
        // Payloads of any other size are ignored, so they are neither counted as delivered nor as
        // intact.
        if (payload.size() != frameSize) return;
        const std::uint32_t number = loadBE32(payload.data() + 8);
        // The expected frame is rebuilt outside the lock to keep the hook's critical section
        // short.
        const Bytes expected = numberedKeyframe(number);
        std::lock_guard lock(mutex);
        deliveredFrames.insert(number);
        if (std::equal(payload.begin(), payload.end(), expected.begin())) intactCount += 1;
    }

    double loss;
    std::mt19937 random{12345};
    std::mutex mutex;
    std::condition_variable changed;
    // Counts every datagram the hook saw, whether it was kept or dropped; run() waits on it.
    std::size_t seen = 0;
    bool haveBase = false;
    std::uint32_t baseID = 0;
    // Keyed by (message id, group), this counts the datagrams of each group that were not dropped.
    std::map<std::pair<std::uint32_t, int>, int> received;
    std::set<std::uint32_t> droppedMessages;
    std::set<std::uint32_t> deliveredFrames;
    int intactCount = 0;
};

class MulticastLossTest : public ::testing::TestWithParam<double> {
  protected:
    // The process-wide settings are swapped for an in-memory store that holds the test group, and
    // TearDown puts the previous store back.
    void SetUp() override {
        previous = Settings::shared();
        auto store = std::make_shared<MemorySettingsStore>();
        store->set("velmora.multicast.group", std::string(testGroup));
        Settings::setShared(store);
    }
    void TearDown() override { Settings::setShared(previous); }
    std::shared_ptr<SettingsStore> previous;
};

TEST_P(MulticastLossTest, SingleLossesPerGroupAreAlwaysRepaired) {
    const double loss = GetParam();
    std::mt19937 portPick{std::random_device{}()};
    // A random high port lowers the chance of clashing with parallel runs.
    const auto port =
        static_cast<std::uint16_t>(std::uniform_int_distribution<int>(40'000, 59'000)(portPick));
    Harness harness(loss);
    const LossRun r = harness.run(port);
    std::printf("loss %.0f %%: %d of %d frames delivered (%d repaired), %d repairable\n",
                loss * 100, r.delivered, frameCount, r.repaired, r.repairable);
    EXPECT_EQ(r.intact, r.delivered) << "a delivered frame differs from what was sent";
    EXPECT_EQ(r.repairableDelivered, r.repairable);
    // Without any repair the loss injection would have hidden the parity path, so at least one
    // repair is required.
    EXPECT_GT(r.repaired, 0);
    // Binomial bound with the same frames: 1 % gives about 98.6 %, 5 % about 74 %.
    EXPECT_GE(r.delivered, frameCount * (loss < 0.02 ? 0.9 : 0.6));
}

// Test names come from the rate truncated to whole percent.
INSTANTIATE_TEST_SUITE_P(Loss, MulticastLossTest, ::testing::Values(0.01, 0.05),
                         [](const ::testing::TestParamInfo<double>& param) {
                             return std::to_string(static_cast<int>(param.param * 100)) + "pct";
                         });

}  // namespace
}  // namespace velmora
