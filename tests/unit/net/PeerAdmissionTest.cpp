// A listener's admission rules, without sockets.

#include <gtest/gtest.h>

#include "net/PeerAdmission.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using TimePoint = PeerAdmission::TimePoint;

PeerListenerLimits smallLimits() {
    PeerListenerLimits limits;
    limits.maxConnections = 3;
    limits.maxHandshakesPerSource = 2;
    limits.maxRememberedSources = 2;
    return limits;
}

TEST(PeerAdmissionTest, AFullListenerDropsItsOldestUnauthenticatedConnectionFirst) {
    PeerListenerLimits limits = smallLimits();
    limits.failuresBeforeDelay = 1;  // a single counted failure would hold its source up
    PeerAdmission admission(limits);
    const TimePoint now{};
    ASSERT_TRUE(admission.admit(1, "10.0.0.1", now).admitted);
    ASSERT_TRUE(admission.admit(2, "10.0.0.2", now).admitted);
    ASSERT_TRUE(admission.admit(3, "10.0.0.3", now).admitted);
    for (PeerAdmission::Id id : {1, 2, 3}) admission.handshakeDone(id);
    admission.authenticated(1);

    // 2 is the oldest that never authenticated; 1 stays though older.
    auto decision = admission.admit(4, "10.0.0.4", now);
    EXPECT_TRUE(decision.admitted);
    EXPECT_EQ(decision.evict, PeerAdmission::Id{2});
    EXPECT_EQ(admission.held(), 3u);
    // Its end is no failure of its source, which may come again at once.
    EXPECT_FALSE(admission.ended(2, now));
    admission.handshakeDone(4);
    decision = admission.admit(5, "10.0.0.2", now);
    EXPECT_TRUE(decision.admitted);
    EXPECT_EQ(decision.evict, PeerAdmission::Id{3});
    admission.ended(3, now);

    admission.handshakeDone(5);
    admission.authenticated(4);
    admission.authenticated(5);
    // Everyone held has authenticated: the newcomer is refused.
    EXPECT_FALSE(admission.admit(6, "10.0.0.6", now).admitted);
    EXPECT_EQ(admission.held(), 3u);
}

TEST(PeerAdmissionTest, HandshakesInProgressAreLimitedPerSource) {
    PeerAdmission admission(smallLimits());
    const TimePoint now{};
    EXPECT_TRUE(admission.admit(1, "10.0.0.1", now).admitted);
    EXPECT_TRUE(admission.admit(2, "10.0.0.1", now).admitted);
    EXPECT_FALSE(admission.admit(3, "10.0.0.1", now).admitted);
    EXPECT_TRUE(admission.admit(4, "10.0.0.9", now).admitted);  // another source
    admission.handshakeDone(1);                                 // no longer in progress
    EXPECT_TRUE(admission.admit(5, "10.0.0.1", now).admitted);
}

TEST(PeerAdmissionTest, RepeatedFailuresDelayTheSourceLongerEachTime) {
    PeerListenerLimits limits;  // 3 free failures, then 1 s doubling up to 60 s
    PeerAdmission admission(limits);
    TimePoint now{};
    PeerAdmission::Id id = 1;
    const std::string source = "10.0.0.66";
    auto failOnce = [&] {
        EXPECT_TRUE(admission.admit(id, source, now).admitted);
        return admission.ended(id++, now);
    };
    EXPECT_FALSE(failOnce());
    EXPECT_FALSE(failOnce());
    const auto third = failOnce();
    ASSERT_TRUE(third);
    EXPECT_NE(third->find("10.0.0.66"), std::string::npos);
    EXPECT_NE(third->find("3 次"), std::string::npos);

    for (const auto expected : {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s}) {
        EXPECT_FALSE(admission.admit(id++, source, now).admitted);
        now += expected - 1ms;
        EXPECT_FALSE(admission.admit(id++, source, now).admitted) << expected.count();
        EXPECT_TRUE(admission.admit(id, "10.0.0.7", now).admitted);  // others are not held up
        admission.handshakeDone(id);
        admission.ended(id++, now);
        now += 1ms;
        ASSERT_TRUE(admission.admit(id, source, now).admitted) << expected.count();
        // One attempt per delay: a second one waits even before the first has failed.
        EXPECT_FALSE(admission.admit(id + 1, source, now).admitted);
        EXPECT_TRUE(admission.ended(id, now));
        id += 2;
    }

    // A handshake that succeeds forgets the failures.
    now += 60s;
    ASSERT_TRUE(admission.admit(id, source, now).admitted);
    admission.handshakeDone(id);
    EXPECT_TRUE(admission.admit(id + 1, source, now).admitted);
}

TEST(PeerAdmissionTest, FailuresAfterTheHandshakeOrOfEvictedConnectionsDoNotCount) {
    PeerListenerLimits limits;
    limits.failuresBeforeDelay = 1;
    PeerAdmission admission(limits);
    const TimePoint now{};
    ASSERT_TRUE(admission.admit(1, "10.0.0.1", now).admitted);
    admission.handshakeDone(1);
    EXPECT_FALSE(admission.ended(1, now));  // an idle close, say
    EXPECT_TRUE(admission.admit(2, "10.0.0.1", now).admitted);
    EXPECT_TRUE(admission.ended(2, now));
    EXPECT_FALSE(admission.admit(3, "10.0.0.1", now).admitted);
}

TEST(PeerAdmissionTest, RemembersABoundedNumberOfSources) {
    PeerListenerLimits limits = smallLimits();  // two sources
    limits.failuresBeforeDelay = 1;
    PeerAdmission admission(limits);
    TimePoint now{};
    PeerAdmission::Id id = 1;
    for (const char* source : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
        ASSERT_TRUE(admission.admit(id, source, now).admitted);
        admission.ended(id++, now);
        now += 1ms;
    }
    // The source that failed longest ago has been forgotten.
    EXPECT_TRUE(admission.admit(id++, "10.0.0.1", now).admitted);
    EXPECT_FALSE(admission.admit(id++, "10.0.0.3", now).admitted);
}

}  // namespace
}  // namespace velmora
