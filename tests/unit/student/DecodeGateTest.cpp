// Which frames of a stream the student can decode, and how often it may ask for a key frame.

#include <gtest/gtest.h>

#include "DecodeGate.h"

namespace velmora {
namespace {

using Verdict = DecodeGate::Verdict;

// One frame fed to the gate: whether it is a key frame, its sequence number if it has one, and the
// verdict it must get.
struct Frame {
    bool key;
    std::optional<std::uint32_t> seq;
    Verdict expected;
};

struct GateCase {
    const char* name;
    std::vector<Frame> frames;
    // gaps is the number of sequence breaks the gate must have counted after the whole stream. In
    // GapWaitsForTheNextKeyFrame the jump from 1 to 3 counts once, even though frame 4 is also
    // skipped.
    std::uint64_t gaps;
};

class DecodeGateTest : public ::testing::TestWithParam<GateCase> {};

// One gate sees a case's frames in order, so each verdict depends on the state left by the frames
// before it.
TEST_P(DecodeGateTest, DecodesOnlyWhatFollowsAKeyFrameWithoutLoss) {
    DecodeGate gate;
    for (std::size_t i = 0; i < GetParam().frames.size(); ++i) {
        const Frame& frame = GetParam().frames[i];
        EXPECT_EQ(gate.admit(frame.key, frame.seq), frame.expected) << "frame " << i;
    }
    EXPECT_EQ(gate.gaps(), GetParam().gaps);
}

// Short aliases so each row of the table below fits on one line.
constexpr Verdict decode = Verdict::decode;
constexpr Verdict skip = Verdict::skip;

// The name generator uses each case's name as the test name, so names must be unique and valid
// identifiers. The rows show that a number following 0xFFFFFFFF wraps to 0 without a gap, and that
// a key frame numbered lower than the last starts over without a gap.
INSTANTIATE_TEST_SUITE_P(
    Streams, DecodeGateTest,
    ::testing::Values(
        GateCase{"DeltaBeforeTheFirstKeyFrame",
                 {{false, 0, skip}, {true, 1, decode}, {false, 2, decode}},
                 0},
        GateCase{"GapWaitsForTheNextKeyFrame",
                 {{true, 0, decode},
                  {false, 1, decode},
                  {false, 3, skip},
                  {false, 4, skip},
                  {true, 5, decode},
                  {false, 6, decode}},
                 1},
        GateCase{"NumberingWrapsWithoutAGap",
                 {{true, 0xFFFF'FFFE, decode}, {false, 0xFFFF'FFFF, decode}, {false, 0, decode}},
                 0},
        // A restarted sender numbers from 0 again and begins with a key frame.
        GateCase{"RestartedNumberingIsNoGap",
                 {{true, 500, decode}, {false, 501, decode}, {true, 0, decode}, {false, 1, decode}},
                 0},
        GateCase{
            "UnnumberedRoad", {{false, {}, skip}, {true, {}, decode}, {false, {}, decode}}, 0}),
    [](const ::testing::TestParamInfo<GateCase>& param) { return std::string(param.param.name); });

// Each pass uses a fresh gate, decodes one key frame and then applies one event. After lost(),
// failed() or reset(), the next delta is skipped until a key frame arrives. None of the three adds
// to the gap count.
TEST(DecodeGateEvents, LossFailureAndResetWaitForAKeyFrame) {
    for (int event = 0; event < 3; ++event) {
        DecodeGate gate;
        EXPECT_EQ(gate.admit(true, 7), Verdict::decode);
        if (event == 0) gate.lost();
        if (event == 1) gate.failed();
        if (event == 2) gate.reset();
        EXPECT_EQ(gate.admit(false, 8), Verdict::skip) << event;
        EXPECT_TRUE(gate.awaitingKeyframe());
        EXPECT_EQ(gate.admit(true, 9), Verdict::decode) << event;
        EXPECT_EQ(gate.gaps(), 0u);
    }
}

// The times show the 1.5 s window is measured from the last granted request. 1500 ms is granted,
// 2999 ms is refused, and 3200 ms is granted because it is 1700 ms after 1500. If the refusal at
// 2999 ms had restarted the window, 3200 ms would have been refused.
TEST(KeyframeRequestThrottle, OncePerOneAndAHalfSeconds) {
    KeyframeRequestThrottle throttle;
    const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    using std::chrono::milliseconds;
    EXPECT_TRUE(throttle.take(start));
    EXPECT_FALSE(throttle.take(start + milliseconds(1)));
    EXPECT_FALSE(throttle.take(start + milliseconds(1499)));
    EXPECT_TRUE(throttle.take(start + milliseconds(1500)));
    EXPECT_FALSE(throttle.take(start + milliseconds(2999)));
    EXPECT_TRUE(throttle.take(start + milliseconds(3200)));
}

}  // namespace
}  // namespace velmora
