/*
 * Tests the multicast probe: on its own thread the session sends paced datagrams through a
 * MulticastSender, raises the rate stage by stage, and posts an end step to the main loop.
 * ProbeTest swaps the pacing clock, either virtual (sleeping jumps to the deadline) or frozen (the
 * first stage never ends), and routes the session's senders through Forwarders into
 * RecordingSenders that the fixture owns. The records are locked because the probe thread writes
 * them while the test reads. Tests start a run, wait for or force its end, then check the datagram
 * counts per stage, the log lines and the start/stop messages the student received.
 */
#include <atomic>
#include <cmath>
#include <set>
#include <thread>

#include "SessionFixture.h"
#include "multicast/MulticastProbe.h"
#include "multicast/MulticastTransport.h"

namespace velmora::testing {
namespace {

/// Sleeping moves time to the deadline at once: a run of minutes takes milliseconds.
struct VirtualPacingClock final : PacingClock {
    double now() override { return current.load(); }
    void sleepUntil(double deadline) override {
        // Time never moves backwards. Atomic because the probe thread reads and writes it.
        if (deadline > current.load()) current.store(deadline);
    }
    std::atomic<double> current{1000.0};
};

/// Time stands still: the first stage never ends, so the run lasts until it is stopped.
struct FrozenPacingClock final : PacingClock {
    double now() override { return 1000.0; }
    // Yields so the busy send loop leaves the test thread room to run.
    void sleepUntil(double) override { std::this_thread::yield(); }
};

/// Counts datagrams per stage field (the probe thread sends, the test reads after a join).
struct RecordingSender final : MulticastSender {
    // Records each start and returns startFailure; nullopt means the start succeeded.
    std::optional<std::string> start(std::uint16_t port, const std::string& group) override {
        std::lock_guard lock(mutex);
        starts.emplace_back(port, group);
        return startFailure;
    }
    void send(ByteSpan datagram) override {
        auto parsed = MulticastProbeStats::parseProbePacket(datagram);
        std::lock_guard lock(mutex);
        ++total;
        // A datagram counts as malformed unless it is 1472 bytes, parses, and its seq equals the
        // number sent before it, so seq must start at 0 and have no gaps.
        if (datagram.size() != 1472 || !parsed || parsed->seq != total - 1) ++malformed;
        // Only parsed datagrams are counted per stage field.
        if (parsed) ++perStage[parsed->stage];
    }
    void stop() override {
        std::lock_guard lock(mutex);
        ++stops;
    }
    // A locked read, safe to poll while the probe thread is still sending.
    std::uint32_t sent() const {
        std::lock_guard lock(mutex);
        return total;
    }

    mutable std::mutex mutex;
    std::vector<std::pair<std::uint16_t, std::string>> starts;
    std::optional<std::string> startFailure;
    std::uint32_t total = 0;
    int malformed = 0;
    int stops = 0;
    std::map<std::uint16_t, std::uint32_t> perStage;
};

class ProbeTest : public SessionTest {
  protected:
    void SetUp() override { make(virtualClock); }
    // The session's senders forward to the records below: it goes first.
    void TearDown() override { session.reset(); }

    // The old session is reset first so its threads and senders go away before new ones are built.
    // Senders made while `constructing` is set belong to the broadcast; any made later go to
    // `sender` and are counted. The single student must be selected so probe messages reach it.
    void make(PacingClock& clock) {
        session.reset();
        SessionEnvironment environment{loop, settings, ids, network.factory(), discovery.factory()};
        // The broadcast's video and sound senders are made with the session; the probe's later.
        environment.multicastSenders = [this] {
            if (constructing) return std::make_unique<Forwarder>(broadcastSenders);
            ++sendersMade;
            return std::make_unique<Forwarder>(sender);
        };
        environment.probeClock = &clock;
        constructing = true;
        session = std::make_unique<TeacherViewModel>(std::move(environment));
        constructing = false;
        session->start();
        loop.runUntilIdle();
        student = discoverAndGreet(1, "甲");
        session->selectAll(true);
        loop.runUntilIdle();
    }
    /// Runs the main loop until the probe's end step has run.
    void waitForEnd() {
        // The probe thread runs in real time, so the loop is pumped until the run reports it has
        // stopped, with a 60 s real deadline against a hang. The final runUntilIdle runs the end
        // step posted last.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (session->probeRunning() && std::chrono::steady_clock::now() < deadline) {
            loop.runUntilIdle();
            std::this_thread::yield();
        }
        loop.runUntilIdle();
        ASSERT_FALSE(session->probeRunning());
    }
    std::vector<std::string> probeMessages(CommandType type) const {
        std::vector<std::string> payloads;
        // A message without a payload shows as "-".
        for (const auto& m : student->sentOfType(type)) payloads.push_back(m.payload.value_or("-"));
        return payloads;
    }

    struct Forwarder final : MulticastSender {
        explicit Forwarder(RecordingSender& target) : target(target) {}
        std::optional<std::string> start(std::uint16_t p, const std::string& g) override {
            return target.start(p, g);
        }
        void send(ByteSpan d) override { target.send(d); }
        void stop() override { target.stop(); }
        RecordingSender& target;
    };

    VirtualPacingClock virtualClock;
    FrozenPacingClock frozenClock;
    RecordingSender sender;
    RecordingSender broadcastSenders;
    bool constructing = false;
    int sendersMade = 0;
    std::shared_ptr<LinkRecord> student;
};

TEST(ProbeParametersTest, ClampsAndWritesEachValueAsAReal) {
    const double nan = std::nan("");
    const double inf = INFINITY;
    struct Case {
        double rate, maxRate, step, stage;
        ProbeParameters expected;
        const char* payload;
    };
    // Worked rules: the rate is clamped to 0.5–1000 and the maximum is raised to at least the
    // rate. The step is kept within 0.5–500 and the stage length within 1–300. NaN or infinite
    // inputs fall back to 2, 16, 2 and 8, except a NaN maximum, which becomes the rate.
    const Case cases[] = {
        {2, 16, 2, 8, {2, 16, 2, 8}, "2.0,16.0,2.0,8.0"},
        {0.1, 16, 2, 0.2, {0.5, 16, 2, 1}, "0.5,16.0,2.0,1.0"},
        {nan, inf, -inf, nan, {2, 16, 2, 8}, "2.0,16.0,2.0,8.0"},
        {20, nan, 0.1, 1000, {20, 20, 0.5, 300}, "20.0,20.0,0.5,300.0"},
        {10, 4, 600, 2.5, {10, 10, 500, 2.5}, "10.0,10.0,500.0,2.5"},
        {5000, 9000, 2, 8, {1000, 1000, 2, 8}, "1000.0,1000.0,2.0,8.0"},
    };
    for (const auto& c : cases) {
        const auto p = ProbeParameters::clamped(c.rate, c.maxRate, c.step, c.stage);
        EXPECT_EQ(p, c.expected) << c.payload;
        EXPECT_EQ(p.payload(), c.payload);
    }
    EXPECT_EQ(shortestRealText(0.1), "0.1");
    EXPECT_EQ(shortestRealText(1e-7), "1e-07");
}

// A rate of 2 to 16 in steps of 2 gives the eight stages 2, 4, …, 16, each lasting 8 s on the
// virtual clock.
TEST_F(ProbeTest, DefaultsRunEightStagesThenEnd) {
    session->startMulticastProbe(2, 16, 2, 8);
    EXPECT_TRUE(session->probeRunning());
    waitForEnd();

    EXPECT_EQ(probeMessages(CommandType::multicastProbeStart),
              std::vector<std::string>{"2.0,16.0,2.0,8.0"});
    ASSERT_EQ(sender.starts.size(), 1u);
    EXPECT_EQ(sender.starts[0],
              std::make_pair(MulticastTransport::probePort, MulticastTransport::group()));
    EXPECT_EQ(sender.malformed, 0);
    std::set<std::uint16_t> stages;
    for (const auto& [stage, count] : sender.perStage) {
        stages.insert(stage);
        // A stage lasts 8 s from its first datagram: ceil(8 s / interval) datagrams.
        EXPECT_EQ(count, std::ceil(8.0 / ProbeSendLoop::interval(stage))) << stage;
    }
    EXPECT_EQ(stages, (std::set<std::uint16_t>{2, 4, 6, 8, 10, 12, 14, 16}));

    // Nine lines from the end: the start line, seven step-up lines (4 through 16; the first stage
    // has none), and the end line.
    EXPECT_EQ(session->log()[session->log().size() - 9],
              "組播探測開始：2.0 → 16.0 Mbps（每檔 8.0s）");
    std::vector<std::string> expected;
    for (int rate = 4; rate <= 16; rate += 2)
        expected.push_back("組播探測升檔：" + std::to_string(rate) + ".0 Mbps");
    EXPECT_EQ(logLinesStartingWith("組播探測升檔："), expected);
    const std::string end = "組播探測結束（教師端已發送 " + std::to_string(sender.total) + " 包）";
    EXPECT_EQ(session->log().back(), end);
    EXPECT_EQ(session->probeSeq(), sender.total);
    EXPECT_EQ(sender.stops, 1);
    // A run that ends by itself sends the students no stop. The single sender stop comes from its
    // end.
    EXPECT_TRUE(probeMessages(CommandType::multicastProbeStop).empty());
}

TEST_F(ProbeTest, AMaximumBelowTheRateRunsOneStageWithTheRoundedStageField) {
    struct Case {
        double rate;
        std::uint16_t stage;
    };
    // Each maximum of 1 is raised to the rate, so there is one stage. Its field is the rounded
    // rate: 2.5 gives 3 and 0.5 gives 1.
    for (const Case c : {Case{10, 10}, Case{2.5, 3}, Case{0.5, 1}}) {
        sender.perStage.clear();
        session->startMulticastProbe(c.rate, 1, 2, 1);
        waitForEnd();
        EXPECT_EQ(sender.perStage.size(), 1u) << c.rate;
        EXPECT_EQ(sender.perStage.begin()->first, c.stage) << c.rate;
    }
    EXPECT_TRUE(logLinesStartingWith("組播探測升檔：").empty());
    EXPECT_EQ(
        probeMessages(CommandType::multicastProbeStart),
        (std::vector<std::string>{"10.0,10.0,2.0,1.0", "2.5,2.5,2.0,1.0", "0.5,1.0,2.0,1.0"}));
    // The probe sender is made once and started again for each run.
    EXPECT_EQ(sendersMade, 1);  // one sender, started for each run
}

TEST_F(ProbeTest, StartingTwiceRunsOneProbeAndStoppingEndsIt) {
    // With the frozen clock the run never ends on its own. The second start is ignored, and the
    // test waits for 100 datagrams before stopping.
    make(frozenClock);
    session->startMulticastProbe(4, 8, 2, 8);
    session->startMulticastProbe(4, 8, 2, 8);
    EXPECT_EQ(probeMessages(CommandType::multicastProbeStart).size(), 1u);
    EXPECT_EQ(logLinesStartingWith("組播探測開始：").size(), 1u);
    EXPECT_EQ(sender.starts.size(), 1u);
    while (sender.sent() < 100) std::this_thread::yield();

    session->stopMulticastProbe();
    const std::uint32_t sent = sender.sent();  // the thread is joined: no more datagrams
    EXPECT_FALSE(session->probeRunning());
    EXPECT_EQ(session->log().back(), "組播探測已停止");
    loop.runUntilIdle();
    EXPECT_EQ(session->log().back(),
              "組播探測結束（教師端已發送 " + std::to_string(sent) + " 包）");
    // The end step posted by the stop logs the joined thread's final count, which also becomes
    // probeSeq.
    EXPECT_EQ(session->probeSeq(), sent);

    // A stop with no run still logs, tells the students and stops the sender, which makes two of
    // each.
    session->stopMulticastProbe();
    EXPECT_EQ(logLinesStartingWith("組播探測已停止").size(), 2u);
    EXPECT_EQ(probeMessages(CommandType::multicastProbeStop).size(), 2u);
    EXPECT_EQ(sender.stops, 2);
}

TEST_F(ProbeTest, StopWithoutAProbeStillTellsTheStudents) {
    session->stopMulticastProbe();
    EXPECT_EQ(probeMessages(CommandType::multicastProbeStop).size(), 1u);
    EXPECT_TRUE(logged("組播探測已停止"));
    EXPECT_FALSE(session->probeRunning());
}

// The first run's end step runs after a second run has begun. It logs its end once but leaves the
// new run going and does not stop the sender again.
TEST_F(ProbeTest, AStoppedRunsLateEndStepLeavesTheNextRunAlone) {
    make(frozenClock);
    session->startMulticastProbe(4, 8, 2, 8);
    session->stopMulticastProbe();
    session->startMulticastProbe(4, 8, 2, 8);  // before the first run's end step ran
    loop.runUntilIdle();
    EXPECT_EQ(logLinesStartingWith("組播探測結束").size(), 1u);
    EXPECT_TRUE(session->probeRunning());
    EXPECT_EQ(sender.stops, 1);  // only the stop's
    session.reset();             // joins the running thread
}

// A failed sender start ends the run before any datagram, logs the sender's reason and still tells
// the students to stop.
TEST_F(ProbeTest, AStartFailureOfTheSenderEndsTheRunAtOnce) {
    sender.startFailure = "組播群組無效";
    session->startMulticastProbe(2, 16, 2, 8);
    EXPECT_FALSE(session->probeRunning());
    EXPECT_EQ(session->log().back(), "組播探測無法開始：組播群組無效");
    EXPECT_EQ(probeMessages(CommandType::multicastProbeStop).size(), 1u);
    EXPECT_EQ(sender.total, 0u);
}

}  // namespace
}  // namespace velmora::testing
