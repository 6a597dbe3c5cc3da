// The session's main loop on Qt: order, timers, cancellation and posts from other threads.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <thread>

#include "DashboardFixture.h"
#include "app/QtEventLoop.h"

namespace velmora::testing {
namespace {

/// Runs Qt's loop until `done` or a generous limit.
bool spinUntil(const std::function<bool()>& done, int limitMs = 10000) {
    QElapsedTimer clock;
    clock.start();
    // Each pass waits at most 50 ms for events before `done` is checked again, so the limit can be
    // overshot by about one such wait. The final `done()` call lets a condition met on the last
    // pass still count as success.
    while (!done() && clock.elapsed() < limitMs) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    return done();
}

TEST(QtEventLoopTest, TasksRunInOrderOnTheGuiThreadAndTimersWhenDue) {
    qtApplication();
    QtEventLoop loop;
    std::vector<std::string> ran;
    const auto tag = [&](std::string name) {
        return [&, name] {
            EXPECT_TRUE(loop.isCurrent());
            ran.push_back(name);
        };
    };
    loop.postAfter(std::chrono::milliseconds(60), tag("late"));
    loop.postAfter(std::chrono::milliseconds(20), tag("early"));
    // This timer is due between the other two. Cancelling it before the loop ever spins shows that
    // a cancelled task never runs and leaves the order of the rest unchanged.
    const auto cancelled = loop.postAfter(std::chrono::milliseconds(30), tag("cancelled"));
    loop.post(tag("first"));
    loop.post(tag("second"));
    loop.cancel(cancelled);
    // The join finishes before any spinning starts. The expected order puts this cross-thread post
    // after the two direct posts and ahead of both timers.
    std::thread other([&] { loop.post(tag("from another thread")); });
    other.join();
    ASSERT_TRUE(spinUntil([&] { return ran.size() == 5; }));
    EXPECT_EQ(
        ran, (std::vector<std::string>{"first", "second", "from another thread", "early", "late"}));
}

TEST(QtEventLoopTest, ARepeatingTimerCanCancelItself) {
    qtApplication();
    QtEventLoop loop;
    int ticks = 0;
    EventLoop::TimerId id = 0;
    // `id` is captured by reference, so the callback reads the value assigned once repeatEvery
    // returns. That value is what lets the third tick cancel its own timer.
    id = loop.repeatEvery(std::chrono::milliseconds(5), [&] {
        if (++ticks == 3) loop.cancel(id);
    });
    ASSERT_TRUE(spinUntil([&] { return ticks == 3; }));
    // The turns() count must not change over 100 more ms of spinning. That shows the cancel left
    // nothing behind that still makes the loop do work.
    const auto turns = loop.turns();
    spinUntil([] { return false; }, 100);
    EXPECT_EQ(ticks, 3);
    EXPECT_EQ(loop.turns(), turns);
}

}  // namespace
}  // namespace velmora::testing
