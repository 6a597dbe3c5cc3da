// A connection's control backlog: bounded by messages and bytes, one message of any size alone.

#include <gtest/gtest.h>

#include <deque>
#include <memory>

#include "net/PeerControlBacklog.h"
#include "platform/Bytes.h"

namespace velmora {
namespace {

TEST(PeerControlBacklogTest, BoundsMessagesAndBytesButTakesOneMessageOfAnySize) {
    PeerControlBacklog backlog;
    // 12 << 20 is 12 MiB; once it is added, not even one more byte is admitted.
    EXPECT_TRUE(backlog.admits(12 << 20));  // alone
    backlog.add(12 << 20);
    EXPECT_FALSE(backlog.admits(1));
    backlog.remove(12 << 20);

    for (std::size_t i = 0; i < PeerControlBacklog::maxMessages; ++i) {
        ASSERT_TRUE(backlog.admits(100));
        backlog.add(100);
    }
    // The count bound refuses the next message though the byte total is far from full.
    EXPECT_FALSE(backlog.admits(100));
    backlog.reset();
    backlog.add(PeerControlBacklog::maxBytes - 10);
    // The byte bound is inclusive: maxBytes - 10 plus 10 fits exactly, plus 11 does not.
    EXPECT_TRUE(backlog.admits(10));
    EXPECT_FALSE(backlog.admits(11));
    backlog.remove(PeerControlBacklog::maxBytes);  // never below 0
    EXPECT_EQ(backlog.bytes(), 0u);
    EXPECT_EQ(backlog.messages(), 0u);

    std::deque<std::shared_ptr<const Bytes>> waiting;
    // With nothing waiting any size fits. With 3 MiB waiting, 1 MiB more fits but one byte over
    // does not, and a count limit of 1 already reached refuses even one byte.
    EXPECT_TRUE(PeerControlBacklog::fitsBeforeReady(waiting, 12 << 20, 64));
    waiting.push_back(std::make_shared<const Bytes>(3 << 20, 0));
    EXPECT_TRUE(PeerControlBacklog::fitsBeforeReady(waiting, 1 << 20, 64));
    EXPECT_FALSE(PeerControlBacklog::fitsBeforeReady(waiting, (1 << 20) + 1, 64));
    EXPECT_FALSE(PeerControlBacklog::fitsBeforeReady(waiting, 1, 1));
}

}  // namespace
}  // namespace velmora
