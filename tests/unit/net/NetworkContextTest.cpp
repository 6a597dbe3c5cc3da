// Work handed to connections from the owner's threads goes over to the I/O thread in batches.
// Each connection's part must still run on its own strand, in the order it was handed over,
// and never inside the caller's call.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "net/NetworkContext.h"

namespace velmora {
namespace {

thread_local bool submitting = false;

TEST(NetworkContextTest, SubmissionsRunOnTheirStrandInOrderAndNeverInline) {
    NetworkContext& context = NetworkContext::shared();
    constexpr int strandCount = 8;
    constexpr int threadCount = 3;
    constexpr int perThread = 400;
    std::vector<PeerStrand> strands;
    for (int i = 0; i < strandCount; ++i) strands.push_back(boost::asio::make_strand(context.io));

    // Each strand's list is touched only on that strand.
    std::vector<std::vector<int>> seen(strandCount);
    std::atomic<int> done{0};
    std::atomic<int> offStrand{0};
    std::atomic<int> ranInline{0};

    // One strand is kept busy for a while, so its submissions queue behind earlier work.
    boost::asio::post(strands[0],
                      [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });

    std::vector<std::thread> submitters;
    for (int t = 0; t < threadCount; ++t) {
        submitters.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                for (int s = 0; s < strandCount; ++s) {
                    submitting = true;
                    context.submit(strands[s], [&, s, value = t * perThread + i] {
                        if (submitting) ++ranInline;
                        if (!strands[s].running_in_this_thread()) ++offStrand;
                        seen[s].push_back(value);
                        ++done;
                    });
                    submitting = false;
                }
            }
        });
    }
    for (auto& thread : submitters) thread.join();

    const int expected = strandCount * threadCount * perThread;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (done < expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(done, expected);
    EXPECT_EQ(ranInline, 0);
    EXPECT_EQ(offStrand, 0);
    for (int s = 0; s < strandCount; ++s) {
        ASSERT_EQ(seen[s].size(), static_cast<std::size_t>(threadCount * perThread));
        // Per submitting thread, the values arrive in the order they were submitted.
        std::vector<int> last(threadCount, -1);
        for (int value : seen[s]) {
            const int t = value / perThread;
            EXPECT_GT(value, last[t]) << "strand " << s;
            last[t] = value;
        }
    }
}

}  // namespace
}  // namespace velmora
