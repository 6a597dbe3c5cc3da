#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/MappedBuffer.h"

using namespace velmora;

namespace {

std::int64_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::int64_t size = 0;
    std::int64_t resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

}  // namespace

// The case it exists for: a frame-sized buffer used for a while on a worker thread, then let
// go, more than once. Through the allocator the second one stayed resident in the thread's
// arena after it was freed.
TEST(MappedBufferTest, ReleasedBuffersLeaveNothingResident) {
    const std::int64_t before = residentBytes();
    std::thread worker([] {
        MappedBuffer buffer;
        for (int round = 0; round < 3; ++round) {
            buffer.resize(1920 * 1080 * 4 + round);
            std::memset(buffer.data(), 1, buffer.size());
            buffer.release();
            ASSERT_TRUE(buffer.empty());
        }
    });
    worker.join();
    EXPECT_LT(residentBytes() - before, std::int64_t{2} << 20);
}

TEST(MappedBufferTest, KeepsItsBytesWhileTheSizeStaysAndMovesItsPages) {
    MappedBuffer buffer;
    buffer.resize(100);
    std::memset(buffer.data(), 7, buffer.size());
    buffer.resize(100);
    EXPECT_EQ(buffer.data()[99], 7);
    MappedBuffer moved(std::move(buffer));
    EXPECT_TRUE(buffer.empty());  // NOLINT(bugprone-use-after-move): moved-from state is defined
    ASSERT_EQ(moved.size(), 100u);
    EXPECT_EQ(moved.data()[0], 7);
    moved.resize(0);
    EXPECT_TRUE(moved.empty());
    EXPECT_EQ(moved.data(), nullptr);
}
