/*
 * Checks the two event-loop types. VirtualEventLoop runs posted tasks and timers against a virtual
 * clock that only moves when advance() is called, so due times can be checked exactly. SerialQueue
 * runs tasks in order on its own thread. drain() waits for that thread to finish the queued tasks,
 * and isCurrent() tells whether the caller is on that thread. Timers return ids that cancel()
 * takes; a cancelled timer must never run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

#include "platform/SerialQueue.h"
#include "platform/VirtualEventLoop.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

TEST(VirtualEventLoopTest, TimersRunInDueOrderAtTheirOwnTime) {
    VirtualEventLoop loop;
    std::vector<std::pair<int, EventLoop::Duration>> seen;
    // Each task records its tag and the virtual time at which it ran.
    auto record = [&](int tag) { return [&, tag] { seen.emplace_back(tag, loop.elapsed()); }; };
    loop.postAfter(300ms, record(3));
    loop.postAfter(100ms, record(1));
    loop.post(record(0));
    auto repeating = loop.repeatEvery(150ms, record(2));

    // Only the posted task is due at time zero, so exactly one task runs.
    EXPECT_EQ(loop.runUntilIdle(), 1u);
    // Within 320 ms: tag 1 at 100, the repeating tag 2 at 150, then at 300 tag 3 before tag 2,
    // because tag 3 was armed earlier.
    loop.advance(320ms);
    loop.cancel(repeating);
    loop.advance(1s);

    // At equal due times, the timer armed first runs first.
    std::vector<std::pair<int, EventLoop::Duration>> expected{
        {0, 0ms}, {1, 100ms}, {2, 150ms}, {3, 300ms}, {2, 300ms}};
    EXPECT_EQ(seen, expected);
    // 320 ms plus 1 s; after the cancel, the extra second runs nothing.
    EXPECT_EQ(loop.elapsed(), 1320ms);
}

TEST(VirtualEventLoopTest, TimerMayCancelItselfAndPostMore) {
    VirtualEventLoop loop;
    int ticks = 0;
    // Declared before the lambda captures it by reference, so the callback sees the id assigned
    // from repeatEvery.
    EventLoop::TimerId id = 0;
    id = loop.repeatEvery(20ms, [&] {
        if (++ticks == 3) loop.cancel(id);
        loop.post([] {});
    });
    loop.advance(1s);
    // The timer could tick 50 times in a second; it stops at 3 because it cancelled itself during
    // its own callback.
    EXPECT_EQ(ticks, 3);
}

TEST(SerialQueueTest, RunsTasksInOrderOnItsOwnThread) {
    SerialQueue queue("velmora.test.queue");
    std::vector<int> order;
    std::atomic<bool> onQueue{true};
    for (int i = 0; i < 100; ++i) {
        queue.post([&, i] {
            order.push_back(i);
            if (!queue.isCurrent()) onQueue = false;
        });
    }
    queue.drain();
    // drain() returns on the caller's thread, which is not the queue's thread.
    EXPECT_FALSE(queue.isCurrent());
    EXPECT_TRUE(onQueue);
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(SerialQueueTest, CancelledTimerNeverRuns) {
    SerialQueue queue("velmora.test.timer");
    std::promise<void> fired;
    std::atomic<bool> cancelledRan{false};
    auto id = queue.postAfter(20ms, [&] { cancelledRan = true; });
    queue.cancel(id);
    queue.postAfter(40ms, [&] { fired.set_value(); });
    // The later timer firing proves the earlier, cancelled one had already passed its due time
    // without running.
    fired.get_future().wait();
    EXPECT_FALSE(cancelledRan);
}

TEST(SerialQueueTest, MayBeDestroyedFromItsOwnTask) {
    std::promise<void> released;
    auto queue = std::make_shared<SerialQueue>("velmora.test.self");
    SerialQueue* raw = queue.get();
    // The only owner travels into a task and is released there, on the queue's own thread.
    raw->post([owner = std::move(queue), &released]() mutable {
        // This drops the last owner, so the SerialQueue is destroyed from a task on its own
        // thread.
        owner.reset();
        released.set_value();
    });
    released.get_future().wait();
    // The detached thread finishes on its own; a second queue shows the process carries on.
    SerialQueue other("velmora.test.other");
    other.drain();
}

}  // namespace
}  // namespace velmora
