/*
 * Exercises MulticastTransport end to end on loopback: direct, chunked and shared payloads, parity
 * repair of dropped chunks, group isolation on a shared port, stopping from inside the data
 * callback, restarts, and rejection of unusable groups or interfaces, plus socket buffer sizing
 * and the static socket helpers. The fixture points the shared settings at an in-memory store
 * holding the test group, which startReceiver reads because it takes no group argument, and picks
 * a random port for each test. Inbox collects payloads from the receive callback and lets the test
 * block until a given count has arrived.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "MulticastTestSupport.h"
#include "multicast/MulticastTransport.h"
#include "ops/DiagLog.h"
#include "platform/Settings.h"

// Everything stays on loopback: the sockets are given 127.0.0.1 as their interface, never the
// machine's real network.

namespace velmora {
namespace {

// Shared by every test here and different from the default group.
constexpr const char* testGroup = "239.255.77.41";
constexpr const char* loopback = "127.0.0.1";

// A random port in 40000..59000 makes clashes between runs unlikely; the engine is seeded once per
// process.
std::uint16_t testPort() {
    static std::mt19937 engine{std::random_device{}()};
    return static_cast<std::uint16_t>(std::uniform_int_distribution<int>(40'000, 59'000)(engine));
}

/// Collects the payloads a receiver delivers and lets the test wait for a count.
class Inbox {
  public:
    // Stores a copy, then notifies outside the lock so a woken waiter need not contend for the
    // mutex.
    void add(ByteSpan payload) {
        {
            std::lock_guard lock(mutex);
            payloads.emplace_back(payload.begin(), payload.end());
        }
        changed.notify_all();
    }
    // False if fewer than count payloads arrived within limit.
    bool waitFor(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return payloads.size() >= count; });
    }
    // Returns a copy taken under the lock.
    std::vector<Bytes> all() {
        std::lock_guard lock(mutex);
        return payloads;
    }

  private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Bytes> payloads;
};

// Video magic plus the keyframe flag at byte 4, so the transport sends it chunked.
Bytes keyframe(std::size_t size, std::uint32_t seed) {
    Bytes frame = mctest::patterned(size, seed);
    std::copy(MulticastTransport::videoMagic.begin(), MulticastTransport::videoMagic.end(),
              frame.begin());
    frame[4] = 1;
    return frame;
}

class MulticastTransportTest : public ::testing::Test {
  protected:
    // The settings swap happens before any transport starts, so receivers pick up testGroup.
    void SetUp() override {
        previous = Settings::shared();
        auto store = std::make_shared<MemorySettingsStore>();
        store->set("velmora.multicast.group", std::string(testGroup));
        Settings::setShared(store);
        port = testPort();
    }
    void TearDown() override { Settings::setShared(previous); }

    std::shared_ptr<SettingsStore> previous;
    std::uint16_t port = 0;
};

// Reads one integer from a /proc file, leaving 0 if it cannot be read.
int sysctlValue(const char* path) {
    std::ifstream in(path);
    int value = 0;
    in >> value;
    return value;
}

/// Socket buffers larger than the system's cap: Linux accepts any size silently and caps it,
/// so what the socket really got is read back and logged, and a process that may pass the
/// cap does so.
TEST(MulticastSocketBufferTest, EffectiveSizeIsReadBackAndLogged) {
    // A folder named by process id keeps parallel runs apart.
    const auto logFolder =
        std::filesystem::temp_directory_path() / ("velmora-mcbuf-" + std::to_string(::getpid()));
    std::filesystem::remove_all(logFolder);
    DiagLog::setDirectoryForTesting(logFolder);
    struct Case {
        int option;
        const char* capPath;
        const char* logWord;
    };
    // One row for the send buffer and one for the receive buffer, each with its cap file and the
    // word naming it in the log line.
    for (const Case c : {Case{SO_SNDBUF, "/proc/sys/net/core/wmem_max", "發送"},
                         Case{SO_RCVBUF, "/proc/sys/net/core/rmem_max", "接收"}}) {
        SCOPED_TRACE(c.logWord);
        const int cap = sysctlValue(c.capPath);
        ASSERT_GT(cap, 0);
        // Four times the cap must still fit in an int.
        if (cap > (1 << 28)) GTEST_SKIP() << c.capPath << " is too large to ask beyond";
        const int large = cap * 4;
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);

        // Without passing the cap neither size is granted in full: the largest is asked for
        // again so the socket holds the cap, and the log says it was capped.
        const auto capped =
            MulticastTransport::configureSocketBuffer(fd, c.option, {large, large / 2}, false);
        ASSERT_TRUE(capped);
        EXPECT_EQ(*capped, cap);
        // Passing the cap needs CAP_NET_ADMIN (the tests usually run as root in CI).
        const bool privileged =
            ::setsockopt(fd, SOL_SOCKET, c.option == SO_SNDBUF ? SO_SNDBUFFORCE : SO_RCVBUFFORCE,
                         &cap, sizeof cap) == 0;
        // Without the last argument the helper is expected to try passing the cap, getting the
        // full size only when the probe above showed the privilege.
        const auto forced = MulticastTransport::configureSocketBuffer(fd, c.option, {large});
        ASSERT_TRUE(forced);
        EXPECT_EQ(*forced, privileged ? large : cap);
        ::close(fd);

        DiagLog::flush();
        std::ifstream in(DiagLog::logPath());
        std::stringstream text;
        text << in.rdbuf();
        // The log line gives requested and obtained sizes; the capped form names the net.core
        // limit, the full grant ends right after the size.
        const std::string prefix = std::string("組播") + c.logWord + "緩衝區：要求 " +
                                   std::to_string(large) + " 位元組，取得 ";
        EXPECT_NE(text.str().find(prefix + std::to_string(cap) + " 位元組（受 net.core."),
                  std::string::npos)
            << text.str();
        if (privileged) {
            EXPECT_NE(text.str().find(prefix + std::to_string(large) + " 位元組\n"),
                      std::string::npos)
                << text.str();
        }
    }
    // Removes the per-process log folder.
    std::filesystem::remove_all(logFolder);
}

// The shared payload's content is saved first so it can be compared after the pointer is moved
// away.
TEST_F(MulticastTransportTest, DirectChunkedAndSharedPayloadsArriveIntact) {
    Inbox inbox;
    MulticastTransport receiver;
    receiver.startReceiver(port, loopback, [&](ByteSpan p) { inbox.add(p); });
    MulticastTransport sender;
    sender.startSender(port, testGroup, loopback);

    const Bytes small = mctest::patterned(300, 7);
    const Bytes frame = keyframe(42'000, 9);  // 31 chunks: pacing and parity on the way
    auto shared = std::make_shared<const Bytes>(keyframe(30'000, 3));
    const Bytes sharedContent = *shared;
    sender.send(small);
    sender.send(frame);
    sender.send(std::move(shared));  // the queued send holds the only reference
    // Results are checked by index, relying on loopback delivering in send order.
    ASSERT_TRUE(inbox.waitFor(3));
    const auto got = inbox.all();
    EXPECT_EQ(got[0], small);
    EXPECT_EQ(got[1], frame);
    EXPECT_EQ(got[2], sharedContent);
}

TEST_F(MulticastTransportTest, OneLostChunkPerGroupIsRepaired) {
    Inbox inbox;
    MulticastTransport receiver;
    // Drops chunk 3 of every group of eight: the parity must rebuild each one.
    receiver.setReceiveDropFilterForTesting([](ByteSpan d) {
        // Matches chunk datagrams by magic and reads the index at offset 8, so indices 3, 11, 19
        // and so on are dropped, one per group of eight.
        return d.size() > 12 && std::equal(d.begin(), d.begin() + 4, "VLMC") &&
               loadBE16(d.data() + 8) % 8 == 3;
    });
    receiver.startReceiver(port, loopback, [&](ByteSpan p) { inbox.add(p); });
    MulticastTransport sender;
    sender.startSender(port, testGroup, loopback);
    std::vector<Bytes> frames;
    // Frames of 20000 to 32000 bytes span 15 to 24 chunks, so each has several groups.
    for (std::uint32_t i = 0; i < 5; ++i) frames.push_back(keyframe(20'000 + i * 3'000, i + 1));
    for (const auto& f : frames) sender.send(f);
    ASSERT_TRUE(inbox.waitFor(frames.size()));
    EXPECT_EQ(inbox.all(), frames);
}

TEST_F(MulticastTransportTest, AReceiverGetsOnlyItsOwnGroupOnASharedPort) {
    constexpr const char* otherGroup = "239.255.77.42";
    Inbox ours;
    Inbox theirs;
    MulticastTransport receiver;
    receiver.startReceiver(port, loopback, [&](ByteSpan p) { ours.add(p); });
    // The second receiver starts after this switch, so both share the port but join different
    // groups.
    Settings::shared()->set("velmora.multicast.group", std::string(otherGroup));
    MulticastTransport otherReceiver;
    otherReceiver.startReceiver(port, loopback, [&](ByteSpan p) { theirs.add(p); });

    MulticastTransport sender;
    sender.startSender(port, testGroup, loopback);
    MulticastTransport otherSender;
    otherSender.startSender(port, otherGroup, loopback);
    const Bytes forUs = mctest::patterned(200, 1);
    const Bytes forThem = mctest::patterned(200, 2);
    sender.send(forUs);
    // Draining between sends fixes the order of the three payloads on the wire.
    sender.drainSendQueue();
    otherSender.send(forThem);
    otherSender.drainSendQueue();
    const Bytes againForUs = mctest::patterned(200, 3);
    sender.send(againForUs);
    // Loopback delivers in send order, so a stray datagram would arrive before the awaited one.
    ASSERT_TRUE(ours.waitFor(2));
    ASSERT_TRUE(theirs.waitFor(1));
    EXPECT_EQ(ours.all(), (std::vector<Bytes>{forUs, againForUs}));
    EXPECT_EQ(theirs.all(), std::vector<Bytes>{forThem});
}

TEST_F(MulticastTransportTest, StopInsideOnDataDoesNotWait) {
    MulticastTransport receiver;
    std::atomic<bool> stopped{false};
    std::atomic<long long> stopMicros{-1};
    // The callback calls stop() on its own transport; exchange lets only the first delivery do so.
    receiver.startReceiver(port, loopback, [&](ByteSpan) {
        if (stopped.exchange(true)) return;
        const auto start = std::chrono::steady_clock::now();
        receiver.stop();
        stopMicros = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::steady_clock::now() - start)
                         .count();
    });
    MulticastTransport sender;
    sender.startSender(port, testGroup, loopback);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Keeps sending until a datagram arrives, up to 10 s.
    while (stopMicros < 0 && std::chrono::steady_clock::now() < deadline) {
        sender.send(mctest::patterned(100));
        sender.drainSendQueue();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(stopMicros, 0) << "no datagram arrived";
    // The 300 ms bound applies only to waits from other threads.
    EXPECT_LT(stopMicros, 250'000);
}

TEST_F(MulticastTransportTest, RestartedReceiverAndSenderUseOnlyTheNewGeneration) {
    Inbox first;
    Inbox second;
    MulticastTransport receiver;
    receiver.startReceiver(port, loopback, [&](ByteSpan p) { first.add(p); });
    // Starting again replaces the first generation, so the first callback must never fire.
    receiver.startReceiver(port, loopback, [&](ByteSpan p) { second.add(p); });

    MulticastTransport sender;
    sender.startSender(port, testGroup, loopback);
    sender.startSender(port, testGroup, loopback);
    const Bytes frame = keyframe(5'000, 3);
    sender.send(frame);
    ASSERT_TRUE(second.waitFor(1));
    EXPECT_EQ(second.all().front(), frame);
    EXPECT_TRUE(first.all().empty());

    // A stopped sender drops what it is given; the receiver keeps running.
    sender.stop();
    sender.send(mctest::patterned(50, 11));
    // Draining here settles the dropped send before the restart, so it cannot leak into the new
    // generation.
    sender.drainSendQueue();
    sender.startSender(port, testGroup, loopback);
    const Bytes after = mctest::patterned(60, 12);
    sender.send(after);
    ASSERT_TRUE(second.waitFor(2));
    EXPECT_EQ(second.all()[1], after);
}

TEST_F(MulticastTransportTest, AnUnusableGroupOrInterfaceIsReportedAndSendsNothing) {
    Inbox inbox;
    MulticastTransport receiver;
    receiver.startReceiver(port, loopback, [&](ByteSpan p) { inbox.add(p); });
    MulticastTransport sender;
    const std::vector<std::pair<std::string, std::string>> unusable = {
        {"nonsense", loopback},     // not an address
        {"10.1.2.3", loopback},     // not a multicast group
        {testGroup, "no-such-if"},  // not an interface address
        {testGroup, "192.0.2.77"},  // no interface has it
    };
    // Each failure carries a non-empty message, and sends after it are expected to go nowhere.
    for (const auto& [group, iface] : unusable) {
        const auto failure = sender.startSender(port, group, iface);
        ASSERT_TRUE(failure) << group << " " << iface;
        EXPECT_FALSE(failure->empty());
        sender.send(mctest::patterned(100, 1));
    }
    ASSERT_FALSE(sender.startSender(port, testGroup, loopback));
    const Bytes payload = mctest::patterned(100, 2);
    sender.send(payload);
    ASSERT_TRUE(inbox.waitFor(1));
    sender.drainSendQueue();
    // Exactly one payload arrived, none from the failed starts.
    EXPECT_EQ(inbox.all(), std::vector<Bytes>{payload});
}

// Joining a unicast or unparsable group yields no socket; a sender on loopback does and is closed
// here.
TEST(MulticastSockets, JoinOfANonGroupAddressFails) {
    EXPECT_FALSE(MulticastTransport::makeReceiver("10.1.2.3", testPort(), loopback));
    EXPECT_FALSE(MulticastTransport::makeReceiver("nonsense", testPort(), loopback));
    const auto fd = MulticastTransport::makeSender(loopback);
    ASSERT_TRUE(fd);
    ::close(*fd);
}

}  // namespace
}  // namespace velmora
