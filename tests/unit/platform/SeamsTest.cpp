/*
 * Checks small platform seams. ThreadName shortens labels to fit a length limit. IdSource makes
 * random UUIDs, and SequentialIdSource makes numbered ids. MainLoop runs tasks and timers on the
 * thread that calls run() until quit() is called, from any thread. The shared Settings store falls
 * back to an in-memory store when nothing is installed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "platform/IdSource.h"
#include "platform/MainLoop.h"
#include "platform/Settings.h"
#include "platform/ThreadName.h"

using namespace velmora;
using namespace std::chrono_literals;

TEST(ThreadNameTest, LongLabelsKeepThePrefixAndTheirEnd) {
    // A label starting with "velmora." keeps that prefix and its last part. Any other long label
    // keeps its last characters, 15 of them in the "x264" case.
    const std::pair<const char*, const char*> cases[] = {
        {"velmora.peer.io", "velmora.peer.io"},
        {"velmora.bonjour.browser", "velmora.browser"},
        {"velmora.soundcast.capture", "velmora.capture"},
        {"x264-lookahead-thread", "ookahead-thread"},
        {"short", "short"},
    };
    for (const auto& [label, expected] : cases) {
        EXPECT_EQ(ThreadName::shortened(label), expected) << label;
        EXPECT_LE(ThreadName::shortened(label).size(), ThreadName::maxLength);
    }
}

TEST(IdSourceTest, UUIDsAreWellFormedAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string id = IdSource::random().makeID();
        // 36 characters with a hyphen after the first 8 and a '4' at index 14 is the textual form
        // of a version-4 UUID.
        ASSERT_EQ(id.size(), 36u);
        EXPECT_EQ(id[8], '-');
        EXPECT_EQ(id[14], '4');
        seen.insert(id);
    }
    // All 100 random ids differ.
    EXPECT_EQ(seen.size(), 100u);
    SequentialIdSource ids("peer-");
    // Numbering starts at 1 and follows the given prefix.
    EXPECT_EQ(ids.makeID(), "peer-1");
    EXPECT_EQ(ids.makeID(), "peer-2");
}

TEST(MainLoopTest, RunsPostedTasksAndTimersOnTheCallingThreadUntilQuit) {
    MainLoop loop;
    std::vector<int> order;
    std::atomic<bool> onLoopThread{true};
    const auto caller = std::this_thread::get_id();
    loop.postAfter(20ms, [&] {
        order.push_back(3);
        loop.quit();
    });
    loop.post([&] {
        order.push_back(1);
        onLoopThread = loop.isCurrent() && std::this_thread::get_id() == caller;
    });
    // Posting from another thread before run() must still queue the task behind the first one.
    std::thread other([&] { loop.post([&] { order.push_back(2); }); });
    other.join();
    loop.run();
    // The timer runs last and its quit() ends run(), after both tasks posted earlier.
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(onLoopThread);
    // isCurrent() is true only while run() is active on this thread.
    EXPECT_FALSE(loop.isCurrent());
}

TEST(MainLoopTest, QuitFromAnotherThreadEndsAnIdleRunAndCancelledTimersNeverRun) {
    MainLoop loop;
    bool ran = false;
    const auto id = loop.postAfter(10ms, [&] { ran = true; });
    loop.cancel(id);
    std::thread stopper([&] {
        std::this_thread::sleep_for(50ms);
        // The loop is idle with no timer pending, so only quit() from this thread can end run().
        loop.quit();
    });
    loop.run();
    stopper.join();
    EXPECT_FALSE(ran);
}

TEST(SettingsSharedTest, WithoutAnInstalledStoreNothingReachesTheUsersFile) {
    // With nothing installed, shared() hands out a MemorySettingsStore, so tests never write the
    // user's settings file.
    Settings::setShared(nullptr);
    auto store = Settings::shared();
    EXPECT_NE(dynamic_cast<MemorySettingsStore*>(store.get()), nullptr);
    EXPECT_EQ(dynamic_cast<FileSettingsStore*>(store.get()), nullptr);
    // Installs a fresh memory store so that later tests start from a known state.
    Settings::setShared(std::make_shared<MemorySettingsStore>());
}
