#include "sound/PulseLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace velmora {
namespace {

using namespace std::chrono_literals;

// The capture queue is a PulseLoop: it must behave as the serial queue it replaces.
TEST(PulseLoopTest, RunsTasksInOrderOnItsThreadAndDestructionRunsWhatWasPosted) {
    std::vector<int> order;
    std::atomic<bool> onLoop{true};
    std::atomic<int> fromTasks{0};
    {
        PulseLoop loop("velmora.test.pulseloop");
        EXPECT_FALSE(loop.isCurrent());
        std::vector<std::thread> posters;
        for (int t = 0; t < 3; ++t) {
            posters.emplace_back([&] {
                for (int i = 0; i < 50; ++i) loop.post([&] { ++fromTasks; });
            });
        }
        for (int i = 0; i < 100; ++i) {
            loop.post([&, i] {
                order.push_back(i);
                if (!loop.isCurrent()) onLoop = false;
                if (i == 99) loop.post([&] { order.push_back(100); });  // from the loop itself
            });
        }
        for (auto& p : posters) p.join();
    }  // runs everything posted, then joins
    EXPECT_TRUE(onLoop);
    EXPECT_EQ(fromTasks.load(), 150);
    ASSERT_EQ(order.size(), 101u);
    for (int i = 0; i <= 100; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

// The last owner may let go of the loop in one of its own tasks: the tasks posted before still
// run, on the loop's thread, and nothing waits for itself.
TEST(PulseLoopTest, DestroyedFromItsOwnTaskFinishesWhatWasPosted) {
    auto loop = std::make_shared<PulseLoop>("velmora.test.pulseloop");
    std::weak_ptr<PulseLoop> weak = loop;
    std::promise<void> released;
    std::promise<bool> lastRan;  // whether the loop object was gone when it ran
    loop->post([&, owner = loop, released = released.get_future().share()]() mutable {
        released.wait();  // the test has let go: this task holds the last reference
        owner->post([&, weak] { lastRan.set_value(weak.expired()); });
        owner.reset();  // destroys the loop on its own thread
    });
    loop.reset();
    released.set_value();
    auto ran = lastRan.get_future();
    ASSERT_EQ(ran.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(ran.get());
}

// Timers set from another thread must end the loop's wait (it may be waiting with no timeout).
TEST(PulseLoopTest, TimersFireRepeatAndCancelFromAnyThread) {
    PulseLoop loop("velmora.test.pulsetimer");
    std::this_thread::sleep_for(20ms);  // the loop is waiting, with nothing due
    std::promise<void> fired;
    std::atomic<bool> cancelledRan{false};
    const auto cancelled = loop.postAfter(10ms, [&] { cancelledRan = true; });
    loop.cancel(cancelled);
    loop.postAfter(30ms, [&] { fired.set_value(); });
    ASSERT_EQ(fired.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(cancelledRan);

    std::promise<void> done;
    std::atomic<int> ticks{0};
    EventLoop::TimerId id = 0;
    loop.post([&] {
        id = loop.repeatEvery(5ms, [&] {
            if (++ticks == 3) {
                loop.cancel(id);
                done.set_value();
            }
        });
    });
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(ticks.load(), 3);
}

}  // namespace
}  // namespace velmora
