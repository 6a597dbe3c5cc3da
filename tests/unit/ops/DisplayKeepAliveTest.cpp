/*
 * Tests the display keep-alive, which counts holders and takes at most one inhibition from a fake
 * backend that records its calls in a shared FacilityLog. The tests show that engage and release
 * change the holder count at once on the caller's thread. The backend is called only from work run
 * on the worker, which the tests drive with runUntilIdle or a drain. Diagnostic lines are captured
 * so that each failure to begin or end an inhibition can be checked as a single line.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "ops/DisplayKeepAlive.h"
#include "platform/SerialQueue.h"
#include "platform/VirtualEventLoop.h"
#include "support/DiagCapture.h"

namespace velmora {
namespace {

/// What the fake facility saw and how it should answer; shared with the test because the
/// keep-alive owns the backend.
struct FacilityLog {
    // Guards the fields below, because the backend is called on the worker while the test reads
    // them from its own thread.
    std::mutex lock;
    int begun = 0;
    int ended = 0;
    std::vector<std::string> reasons;
    bool refuseBegin = false;
    // Returned by every end(); an empty optional means ending succeeded.
    std::optional<std::string> endFailure;
    // Stays a default id until beginActivity runs, which shows whether the facility was ever
    // called.
    std::thread::id lastCaller;
};

class FakeActivity final : public KeepAwakeActivity {
  public:
    explicit FakeActivity(std::shared_ptr<FacilityLog> facility) : log(std::move(facility)) {}
    std::optional<std::string> end() override {
        std::lock_guard guard(log->lock);
        ++log->ended;
        return log->endFailure;
    }

  private:
    std::shared_ptr<FacilityLog> log;
};

class FakeFacility final : public KeepAwakeBackend {
  public:
    explicit FakeFacility(std::shared_ptr<FacilityLog> facility) : log(std::move(facility)) {}
    KeepAwakeAttempt beginActivity(const std::string& reason) override {
        std::lock_guard guard(log->lock);
        log->lastCaller = std::this_thread::get_id();
        // A refusal gives no activity and a reason. The keep-alive puts that reason after its own
        // prefix in the diagnostic line, and begun is not counted.
        if (log->refuseBegin) return {nullptr, "no facility"};
        ++log->begun;
        log->reasons.push_back(reason);
        // Each activity shares the same log, so ending is counted wherever the activity object
        // goes.
        return {std::make_unique<FakeActivity>(log), {}};
    }

  private:
    std::shared_ptr<FacilityLog> log;
};

class DisplayKeepAliveTest : public ::testing::Test {
  protected:
    std::pair<int, int> counts() {
        std::lock_guard guard(facility->lock);
        return {facility->begun, facility->ended};
    }

    testing::DiagCapture diag{"keepalive"};
    VirtualEventLoop worker;
    std::shared_ptr<FacilityLog> facility = std::make_shared<FacilityLog>();
    // Declared after facility and worker, so it is built after them and destroyed before them.
    DisplayKeepAlive keepAlive{std::make_unique<FakeFacility>(facility), worker};
};

TEST_F(DisplayKeepAliveTest, EngagedTwiceReleasedOnceKeepsTheOneInhibition) {
    keepAlive.engage();
    keepAlive.engage();
    worker.runUntilIdle();
    EXPECT_EQ(keepAlive.holders(), 2);
    EXPECT_TRUE(keepAlive.isHeld());
    EXPECT_EQ(counts(), std::make_pair(1, 0));
    // Two engagements cause one begin, with one reason.
    EXPECT_EQ(facility->reasons, std::vector<std::string>{"Velmora 正在接收教師屏幕廣播"});

    keepAlive.release();
    worker.runUntilIdle();
    EXPECT_EQ(keepAlive.holders(), 1);
    EXPECT_TRUE(keepAlive.isHeld());
    EXPECT_EQ(counts(), std::make_pair(1, 0));

    keepAlive.release();
    worker.runUntilIdle();
    EXPECT_EQ(keepAlive.holders(), 0);
    EXPECT_FALSE(keepAlive.isHeld());
    EXPECT_EQ(counts(), std::make_pair(1, 1));

    // Unbalanced: harmless, the count stays at 0 and nothing is ended twice.
    keepAlive.release();
    worker.runUntilIdle();
    EXPECT_EQ(keepAlive.holders(), 0);
    EXPECT_EQ(counts(), std::make_pair(1, 1));

    // A later engagement takes a new inhibition.
    keepAlive.engage();
    worker.runUntilIdle();
    EXPECT_TRUE(keepAlive.isHeld());
    EXPECT_EQ(counts(), std::make_pair(2, 1));
    EXPECT_TRUE(diag.messages().empty());
}

TEST_F(DisplayKeepAliveTest, CallerNeverWaitsForTheFacility) {
    keepAlive.engage();
    EXPECT_EQ(keepAlive.holders(), 1);
    // engage has returned and the count is 1, yet no begin has happened until the worker runs.
    EXPECT_EQ(counts(), std::make_pair(0, 0)) << "the facility is called on the worker only";

    // Released before the worker ran: nothing is taken at all.
    keepAlive.release();
    worker.runUntilIdle();
    EXPECT_FALSE(keepAlive.isHeld());
    EXPECT_EQ(counts(), std::make_pair(0, 0));
    EXPECT_EQ(facility->lastCaller, std::thread::id{});
}

TEST_F(DisplayKeepAliveTest, RefusedInhibitionIsOneLineAndTheNextEngageRetries) {
    facility->refuseBegin = true;
    keepAlive.engage();
    worker.runUntilIdle();
    EXPECT_FALSE(keepAlive.isHeld());
    // The holder is still counted after the refusal. The next engage brings the count to 2 and
    // retries, and two releases bring it back to 0.
    EXPECT_EQ(keepAlive.holders(), 1);
    EXPECT_EQ(diag.messages(), std::vector<std::string>{"保持屏幕喚醒失敗：no facility"});

    {
        std::lock_guard guard(facility->lock);
        facility->refuseBegin = false;
    }
    keepAlive.engage();
    worker.runUntilIdle();
    EXPECT_TRUE(keepAlive.isHeld());
    keepAlive.release();
    keepAlive.release();
    worker.runUntilIdle();
    EXPECT_FALSE(keepAlive.isHeld());
    // The refused attempt is not counted as begun, so one begin and one end remain.
    EXPECT_EQ(counts(), std::make_pair(1, 1));
    EXPECT_EQ(diag.messages().size(), 1u);
}

TEST_F(DisplayKeepAliveTest, FailedReleaseIsOneLineAndDropsTheToken) {
    // Every end() now reports this failure, but the inhibition counts as released anyway.
    facility->endFailure = "bus gone";
    keepAlive.engage();
    worker.runUntilIdle();
    keepAlive.release();
    worker.runUntilIdle();
    EXPECT_FALSE(keepAlive.isHeld());
    EXPECT_EQ(diag.messages(), std::vector<std::string>{"解除屏幕喚醒失敗：bus gone"});
}

TEST(DisplayKeepAliveLifetime, DestroyingWhileHeldEndsTheInhibition) {
    testing::DiagCapture diag{"keepalive-life"};
    VirtualEventLoop worker;
    auto facility = std::make_shared<FacilityLog>();
    {
        DisplayKeepAlive keepAlive(std::make_unique<FakeFacility>(facility), worker);
        keepAlive.engage();
        worker.runUntilIdle();
        keepAlive.engage();  // queued work outlives the keep-alive and must do nothing
    }
    worker.runUntilIdle();
    // The destructor ended the inhibition it held. The engage queued after it began nothing.
    EXPECT_EQ(facility->begun, 1);
    EXPECT_EQ(facility->ended, 1);
}

TEST(DisplayKeepAliveThreads, BalancedEngagementsFromManyThreadsEndReleased) {
    testing::DiagCapture diag{"keepalive-threads"};
    // A real thread, so engage and release race with the worker. The result must hold for any
    // interleaving.
    SerialQueue worker("velmora.keepawake.test");
    auto facility = std::make_shared<FacilityLog>();
    DisplayKeepAlive keepAlive(std::make_unique<FakeFacility>(facility), worker);

    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                keepAlive.engage();
                keepAlive.release();
            }
        });
    }
    for (auto& caller : callers) caller.join();
    worker.drain();

    EXPECT_EQ(keepAlive.holders(), 0);
    EXPECT_FALSE(keepAlive.isHeld());
    std::lock_guard guard(facility->lock);
    // However the calls interleaved, every inhibition begun was also ended.
    EXPECT_EQ(facility->begun, facility->ended);
    EXPECT_TRUE(diag.messages().empty());
}

}  // namespace
}  // namespace velmora
