/*
 * Tests ScreenBroadcaster against a fake display source and a virtual event loop, so capture,
 * scheduling and keepalive timing follow simulated time while encoded output arrives from encoder
 * threads in real time. The fixture points every queue of the broadcaster's environment at one
 * loop, records each packed simulcast frame in an OutputLog, and collects messages from both the
 * per-start error callback and the start-error hook. A typical test starts a broadcast, pushes
 * synthetic frames through the fake stream, advances the loop, then waits with a bounded timeout
 * before checking counts, keyframe flags, decoded pixels or captured log lines. SecondaryPacing
 * and permissionMessage are also exercised directly, without the fixture.
 */
#include "capture/ScreenBroadcaster.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "media/MediaPayload.h"
#include "platform/VirtualEventLoop.h"
#include "sound/SoundCastCapturer.h"
#include "support/AvDecoder.h"
#include "support/DiagCapture.h"
#include "unit/capture/FakeDisplaySource.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::FakeDisplaySource;

// Only bounds OutputLog::waitFor; a passing wait returns as soon as the count is reached, so the
// length costs nothing unless a frame never comes.
constexpr auto outputTimeout = 20s;  // real time for the encoder threads, generous for ASan

// One recorded encoder output tagged with its tier; add always stores an empty captureMicros.
struct Output {
    StreamTier tier = StreamTier::primary;
    UnpackedH264Frame frame;
    std::optional<std::uint64_t> captureMicros;
};

// The frames both encoders hand out, in order, with a bounded wait for a count.
class OutputLog {
  public:
    // Unpacks before taking the lock; a payload that fails to unpack fails the test and
    // ASSERT_TRUE returns from add without recording it. The push and notify happen under the
    // mutex so a waiter cannot miss the change.
    void add(StreamTier tier, const Bytes& packed) {
        auto frame = MediaPayload::unpackH264Frame(packed);
        ASSERT_TRUE(frame);
        std::lock_guard lock(mutex);
        outputs.push_back({tier, *frame, {}});
        changed.notify_all();
    }
    std::size_t count(StreamTier tier) const {
        std::lock_guard lock(mutex);
        return countLocked(tier);
    }
    /// Waits until at least `n` frames of the tier came; false on time-out.
    bool waitFor(StreamTier tier, std::size_t n) {
        std::unique_lock lock(mutex);
        // The predicate form rechecks the count after every wakeup, including spurious ones, and
        // returns its final value, so a count already reached returns true without waiting.
        return changed.wait_for(lock, outputTimeout, [&] { return countLocked(tier) >= n; });
    }
    // Returns copies, so callers can index the result without holding the lock while encoders keep
    // appending.
    std::vector<Output> of(StreamTier tier) const {
        std::lock_guard lock(mutex);
        std::vector<Output> found;
        for (const Output& o : outputs)
            if (o.tier == tier) found.push_back(o);
        return found;
    }

  private:
    // Caller must hold the mutex; a linear scan over all outputs of both tiers.
    std::size_t countLocked(StreamTier tier) const {
        std::size_t n = 0;
        for (const Output& o : outputs) n += o.tier == tier ? 1 : 0;
        return n;
    }
    // Mutable so the const count and of can still lock.
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<Output> outputs;
};

// Decodes one output with no earlier frames, so it only gives a picture for keyframes carrying
// their SPS and PPS.
std::optional<testing::DecodedPicture> decodeKeyframe(const Output& output) {
    // The payload carries the encoder's length-prefixed access unit as it is.
    return testing::H264TestDecoder::decodeAlone(output.frame.annexB, output.frame.sps,
                                                 output.frame.pps);
}

// Luma is uniform at the given value and chroma at 128, the neutral 8-bit value, so a decoded
// pixel can be compared straight against `luma`.
std::shared_ptr<VideoFrame> makeFrame(int width, int height, std::uint8_t luma) {
    auto frame = std::make_shared<VideoFrame>();
    frame->allocate(width, height);
    std::fill(frame->planeY.begin(), frame->planeY.end(), luma);
    std::fill(frame->planeUV.begin(), frame->planeUV.end(), 128);
    return frame;
}

// Converts fractional seconds into the loop's Duration; duration_cast truncates toward zero rather
// than rounding.
EventLoop::Duration seconds(double value) {
    return std::chrono::duration_cast<EventLoop::Duration>(std::chrono::duration<double>(value));
}

class ScreenBroadcasterTest : public ::testing::Test {
  protected:
    // Also called again from inside a test to rebuild; that replaces the loop and broadcaster and
    // resets the display list, but keeps the same source object.
    void SetUp() override {
        source->displayList = {display(1, 640, 360)};
        loop = std::make_shared<VirtualEventLoop>();
        makeBroadcaster();
    }
    // Stops first, then drains the loop so the tasks stop queues run before the fixture goes away;
    // broadcaster is null when a test has already reset it.
    void TearDown() override {
        if (broadcaster) broadcaster->stop();
        loop->runUntilIdle();
    }

    // Only display 1 is marked primary.
    static CaptureDisplay display(std::uint32_t id, int width, int height) {
        CaptureDisplay d;
        d.id = id;
        d.name = "screen" + std::to_string(id);
        d.width = width;
        d.height = height;
        d.isPrimary = id == 1;
        return d;
    }

    void makeBroadcaster() {
        ScreenBroadcaster::Environment env;
        // Every stage shares one virtual loop, so a single runUntilIdle drains control, capture,
        // secondary and preview work in one deterministic order.
        env.mainLoop = env.controlQueue = env.captureQueue = loop;
        env.secondaryQueue = env.previewQueue = loop;
        env.displaySource = source;
        env.soundCast = std::make_unique<SoundCastCapturer>(*loop, SoundCastCapturer::Components{});
        // Reads soundProbe when the broadcaster probes, not when the lambda is made, so a test
        // sets it before starting.
        env.probeSystemSound = [this] { return soundProbe; };
        broadcaster = std::make_unique<ScreenBroadcaster>(std::move(env));
        broadcaster->setOnSimulcastFrame(
            [this](StreamTier tier, const Bytes& packed) { outputs.add(tier, packed); });
        broadcaster->setOnStartError([this](const std::string& m) { startErrors.push_back(m); });
    }

    // Starts and runs the start task; true when `completion` came.
    bool startAndRun(int peers, bool multicast) {
        // Stays false when start failed, or when a newer start superseded this one and its
        // completion never ran.
        bool completed = false;
        broadcaster->start(
            peers, multicast, [&] { completed = true; },
            [this](const std::string& m) { errors.push_back(m); });
        loop->runUntilIdle();
        return completed;
    }

    // Delivers a frame now and waits for the primary output of it.
    void deliverFrame(std::uint8_t luma) {
        // Baseline count, so the wait below is for exactly one more primary frame than before.
        const std::size_t before = outputs.count(StreamTier::primary);
        auto frame = makeFrame(width(), height(), luma);
        frame->timestampMicros = 1;
        // Delivers on the most recently opened stream, so a successful start must have opened at
        // least one.
        source->streams.back()->deliver(frame);
        loop->runUntilIdle();
        // The loop is drained first so the capture stage hands the frame on; only then can the
        // encoder produce it.
        ASSERT_TRUE(outputs.waitFor(StreamTier::primary, before + 1));
    }
    int width() const { return broadcaster->activeWidth(); }
    int height() const { return broadcaster->activeHeight(); }

    // Advances tick by tick for `ticks` ticks, checking that a primary frame comes exactly
    // after the ticks at the `expected` seconds since `start` (a frame a tick should not
    // give shows up as one too many at the next check).
    void expectFramesAt(double start, int ticks, const std::vector<double>& expected) {
        // Each iteration advances one keepaliveTick and compares the elapsed time with every
        // expected time within 1e-6 s, so expected times must fall on tick boundaries.
        for (int i = 1; i <= ticks; ++i) {
            const std::size_t before = outputs.count(StreamTier::primary);
            loop->advance(seconds(ScreenBroadcaster::keepaliveTick));
            const double at = elapsed() - start;
            const bool wanted = std::any_of(expected.begin(), expected.end(),
                                            [&](double t) { return std::abs(t - at) < 1e-6; });
            if (wanted) {
                ASSERT_TRUE(outputs.waitFor(StreamTier::primary, before + 1)) << "at " << at;
            }
            EXPECT_EQ(outputs.count(StreamTier::primary), before + (wanted ? 1 : 0)) << "at " << at;
        }
    }
    // Virtual time only; real time spent waiting on encoders does not count.
    double elapsed() const { return std::chrono::duration<double>(loop->elapsed()).count(); }

    // Captures the broadcaster's diagnostic lines so tests can count those containing a given
    // text.
    testing::DiagCapture diag{"broadcaster-test"};
    // Created at member initialisation, before SetUp, and shared with the broadcaster; tests that
    // replace it must call makeBroadcaster again.
    std::shared_ptr<FakeDisplaySource> source = std::make_shared<FakeDisplaySource>();
    std::shared_ptr<VirtualEventLoop> loop;
    CaptureStatus soundProbe;
    // Declared before broadcaster, so members are destroyed in the reverse order and the
    // broadcaster, whose frame callback writes here, goes first.
    OutputLog outputs;
    std::unique_ptr<ScreenBroadcaster> broadcaster;
    std::vector<std::string> errors;
    std::vector<std::string> startErrors;
};

TEST_F(ScreenBroadcasterTest, StartCapturesTheFirstDisplayAndEncodesTheFirstFrameAsKeyframe) {
    ASSERT_TRUE(startAndRun(1, false));
    EXPECT_TRUE(broadcaster->isBroadcasting());
    EXPECT_TRUE(broadcaster->hasAudioOutput());
    EXPECT_EQ(broadcaster->selectedDisplayID(), 1u);
    ASSERT_EQ(source->startConfigurations.size(), 1u);
    EXPECT_EQ(source->startConfigurations[0].width, 640);
    // The capture is requested with a queue depth of three frames.
    EXPECT_EQ(source->startConfigurations[0].queueDepth, 3);
    const auto started = diag.messages("廣播啟動 H.264 硬編: ");
    ASSERT_EQ(started.size(), 1u);
    // rfind from position 0 returning 0 is a prefix test on the log line.
    EXPECT_EQ(started[0].rfind("廣播啟動 H.264 硬編: 640x360 @60fps, ", 0), 0u) << started[0];
    EXPECT_NE(started[0].find("kbps (peers=1, multicast=false)"), std::string::npos) << started[0];

    deliverFrame(200);
    auto primary = outputs.of(StreamTier::primary);
    ASSERT_TRUE(primary[0].frame.key);
    auto picture = decodeKeyframe(primary[0]);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 640);
    // Index 640 × 180 + 320 is row 180, column 320: the centre of the 640 × 360 picture; the
    // tolerance of 3 allows for lossy encoding.
    EXPECT_NEAR(picture->luma[640 * 180 + 320], 200, 3);
}

// A screen that stops changing is encoded once more after 0.22 s, then every 1.5 s
// (unicast) or 1.0 s (multicast); nothing else while it stays static.
TEST_F(ScreenBroadcasterTest, StaticScreenGivesOneRefinementThenKeepalives) {
    struct Case {
        bool multicast;
        std::vector<double> expected;  // elapsed seconds of encoded frames after the first
    };
    for (const Case& c :
         {Case{false, {0.25, 1.75, 3.25, 4.75}}, Case{true, {0.25, 1.25, 2.25, 3.25, 4.25}}}) {
        SCOPED_TRACE(c.multicast ? "multicast" : "unicast");
        // Rebuilds loop and broadcaster so each case starts from zero elapsed time and no outputs
        // of its own state.
        SetUp();
        ASSERT_TRUE(startAndRun(1, c.multicast));
        const double start = elapsed();
        deliverFrame(90);
        expectFramesAt(start, 20, c.expected);
        broadcaster->stop();
        loop->runUntilIdle();
        // Resetting leaves broadcaster null, so TearDown skips stop for the last case and the next
        // SetUp builds afresh.
        broadcaster.reset();
    }
}

TEST_F(ScreenBroadcasterTest, KeyframeRequestIsEncodedAtOnceOnAStaticScreenAndWaitsOtherwise) {
    ASSERT_TRUE(startAndRun(1, false));
    deliverFrame(50);
    loop->advance(seconds(0.5));  // the refinement
    ASSERT_TRUE(outputs.waitFor(StreamTier::primary, 2));

    // On a static screen the request re-encodes the last frame at once, with no time advanced.
    broadcaster->requestKeyframe();
    loop->runUntilIdle();  // no time passes
    ASSERT_TRUE(outputs.waitFor(StreamTier::primary, 3));
    EXPECT_TRUE(outputs.of(StreamTier::primary)[2].frame.key);

    // While frames arrive, the request waits for the next one.
    loop->advance(seconds(0.3));  // past the encoder's own spacing of requests
    deliverFrame(60);
    // A frame arrived 20 ms ago, so the screen counts as changing and the request below produces
    // nothing by itself.
    loop->advance(seconds(0.02));
    broadcaster->requestKeyframe();
    loop->runUntilIdle();
    EXPECT_EQ(outputs.count(StreamTier::primary), 4u);
    loop->advance(seconds(0.01));
    deliverFrame(70);
    auto primary = outputs.of(StreamTier::primary);
    ASSERT_EQ(primary.size(), 5u);
    // The frame already in flight when the request came is a delta frame; the next delivered one
    // carries the keyframe.
    EXPECT_FALSE(primary[3].frame.key);
    EXPECT_TRUE(primary[4].frame.key);
}

TEST_F(ScreenBroadcasterTest, CongestionKeyframesAreThrottledByAudience) {
    ASSERT_TRUE(startAndRun(5, false));  // 5 unicast students: 2.2 s apart at least
    deliverFrame(50);
    loop->advance(seconds(0.5));
    ASSERT_TRUE(outputs.waitFor(StreamTier::primary, 2));  // refinement

    broadcaster->requestCongestionKeyframe();
    loop->runUntilIdle();
    ASSERT_TRUE(outputs.waitFor(StreamTier::primary, 3));
    // 1.2 s after the first request, still under both the 1.5 s keepalive and the 2.2 s spacing,
    // so nothing may be encoded.
    loop->advance(seconds(1.2));  // no keepalive yet (1.5 s after the last encode)
    broadcaster->requestCongestionKeyframe();
    loop->runUntilIdle();
    EXPECT_EQ(outputs.count(StreamTier::primary), 3u) << "second request within 2.2 s";

    // 1.2 + 1.05 = 2.25 s in total; the keepalive falls at 1.5 s, giving the fourth output, and
    // the request below now passes the 2.2 s spacing.
    loop->advance(seconds(1.05));  // keepalive 1.5 s after the keyframe
    ASSERT_TRUE(outputs.waitFor(StreamTier::primary, 4));
    broadcaster->requestCongestionKeyframe();  // 2.25 s after the first
    loop->runUntilIdle();
    ASSERT_TRUE(outputs.waitFor(StreamTier::primary, 5));
    EXPECT_TRUE(outputs.of(StreamTier::primary)[4].frame.key);
}

TEST_F(ScreenBroadcasterTest, OnlyTheNewerOfTwoPendingStartsCaptures) {
    int firstCompleted = 0;
    int secondCompleted = 0;
    // Both starts are queued before the loop runs, so the first is superseded before its task
    // executes.
    broadcaster->start(1, false, [&] { ++firstCompleted; });
    broadcaster->start(3, true, [&] { ++secondCompleted; });
    loop->runUntilIdle();
    EXPECT_EQ(firstCompleted, 0);
    EXPECT_EQ(secondCompleted, 1);
    EXPECT_EQ(source->startConfigurations.size(), 1u);
    EXPECT_EQ(diag.messages("廣播啟動 H.264 硬編").size(), 1u);
    EXPECT_EQ(diag.messages("(peers=3, multicast=true)").size(), 1u);
    // A superseded start reports no error of its own.
    EXPECT_TRUE(startErrors.empty());
}

TEST_F(ScreenBroadcasterTest, StartFailuresReachBothErrorCallbacks) {
    struct Case {
        std::string name;
        std::function<void(FakeDisplaySource&)> setUp;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"permission",
         [](FakeDisplaySource& s) {
             s.preflightResult = CaptureError{CaptureError::Code::grabFailed, "refused"};
         },
         "請允許讀取畫面"},
        {"no display", [](FakeDisplaySource& s) { s.displayList.clear(); },
         "未找到可廣播的顯示器。"},
        {"capture",
         [](FakeDisplaySource& s) {
             // Default error code; only the text reaches the messages.
             s.startError = CaptureError{{}, "拒絕"};
         },
         "屏幕捕獲失敗：拒絕\n請確認已授權「屏幕錄製」後重試。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh source and broadcaster so one case's failure setup cannot leak
        // into the next.
        source = std::make_shared<FakeDisplaySource>();
        source->displayList = {display(1, 640, 360)};
        c.setUp(*source);
        errors.clear();
        startErrors.clear();
        makeBroadcaster();
        EXPECT_FALSE(startAndRun(1, false));
        EXPECT_EQ(errors, std::vector<std::string>{c.message});
        EXPECT_EQ(startErrors, std::vector<std::string>{c.message});
        EXPECT_FALSE(broadcaster->isBroadcasting());
    }
    // The capture failure is also logged, once over all cases; the other failures log nothing with
    // this text.
    EXPECT_EQ(diag.messages("屏幕捕獲失敗: 拒絕").size(), 1u);
}

TEST_F(ScreenBroadcasterTest, RefusedSoundLeavesAVideoOnlyBroadcast) {
    // The probe refuses sound before the broadcaster is rebuilt, so the start sees the refusal.
    soundProbe = CaptureError{CaptureError::Code::grabFailed, "Connection refused"};
    makeBroadcaster();
    ASSERT_TRUE(startAndRun(1, false));
    EXPECT_TRUE(broadcaster->isBroadcasting());
    EXPECT_FALSE(broadcaster->hasAudioOutput());
    EXPECT_EQ(
        diag.messages("SCStream 含音訊啟動異常 (Connection refused)，自動降級純畫面重試").size(),
        1u);
    EXPECT_TRUE(errors.empty());
    // Video still encodes without sound.
    deliverFrame(80);
}

TEST(ScreenBroadcasterMessages, WaylandWithoutXSaysSoPlainly) {
    // The guide comes back unchanged when the second argument is empty or the third is true; only
    // the remaining combination adds text naming the session and XWayland.
    EXPECT_EQ(ScreenBroadcaster::permissionMessage("guide", "", false), "guide");
    EXPECT_EQ(ScreenBroadcaster::permissionMessage("guide", "wayland-0", true), "guide");
    const std::string wayland = ScreenBroadcaster::permissionMessage("guide", "wayland-0", false);
    EXPECT_NE(wayland.find("Wayland 工作階段（wayland-0）"), std::string::npos);
    EXPECT_NE(wayland.find("XWayland"), std::string::npos);
}

TEST_F(ScreenBroadcasterTest, PreviewsAtMostEveryQuarterSecondAndNoneAfterStop) {
    std::vector<std::shared_ptr<const PreviewImage>> previews;
    // The callback holds a local vector by reference, hence the reset at the end of the test.
    broadcaster->setOnPreviewImage([&](auto image) { previews.push_back(image); });
    ASSERT_TRUE(startAndRun(1, false));
    for (int i = 0; i < 30; ++i) {  // one second at 30 fps
        deliverFrame(static_cast<std::uint8_t>(i * 8));
        loop->advance(seconds(1.0 / 30));
    }
    // Thirty frames over one virtual second yield four previews, at most one per quarter second.
    ASSERT_EQ(previews.size(), 4u);
    EXPECT_EQ(previews[0]->width, 640);
    EXPECT_EQ(previews[0]->height, 360);
    broadcaster->stop();
    loop->runUntilIdle();
    ASSERT_EQ(previews.size(), 5u);
    // Stop reports one final null image to clear the preview.
    EXPECT_EQ(previews.back(), nullptr);
    // Without this, TearDown's stop would push into `previews`, a local that no longer exists by
    // then.
    broadcaster->setOnPreviewImage({});  // the fixture's stop says "no image" once more
}

// On a 3024 x 1964 display at `auto`: 4 -> 5 students re-plans the picture with one log line;
// 6 -> 7 keeps it and only lowers the rate.
TEST_F(ScreenBroadcasterTest, PeerLoadReplansSizeOrOnlyTheBitrate) {
    // Changed after SetUp but before start, which is when the broadcaster reads the display list.
    source->displayList = {display(1, 3024, 1964)};
    broadcaster->setQuality(BroadcastQuality::auto_);
    ASSERT_TRUE(startAndRun(4, false));
    EXPECT_EQ(width(), 2560);
    // Aspect ratio kept with truncation: 2560 × 1964 / 3024 = 1662.6, giving 1662; at 1920 wide
    // the same gives 1246.98, giving 1246.
    EXPECT_EQ(height(), 1662);

    broadcaster->updatePeerLoad(5, false);
    loop->runUntilIdle();
    EXPECT_EQ(width(), 1920);
    EXPECT_EQ(height(), 1246);
    EXPECT_EQ(broadcaster->activeFPS(), 30);
    // The replan reconfigures the running stream once rather than opening a new one.
    const auto& record = *source->records.back();
    ASSERT_EQ(record.configurations.size(), 1u);
    EXPECT_EQ(record.configurations[0].width, 1920);
    EXPECT_EQ(record.configurations[0].height, 1246);
    EXPECT_EQ(diag.messages("多機自適應切換: 1920x1246 @30fps, ").size(), 1u);

    broadcaster->updatePeerLoad(6, false);
    loop->runUntilIdle();
    EXPECT_DOUBLE_EQ(broadcaster->activeBitrateMbps(), 10.0);
    broadcaster->updatePeerLoad(7, false);
    loop->runUntilIdle();
    // 6 × 10 / 7 = 8.5714…; EXPECT_DOUBLE_EQ against 8.571428 means the rate is held at six
    // decimals.
    EXPECT_DOUBLE_EQ(broadcaster->activeBitrateMbps(), 8.571428);
    // Still one configuration and one log line: between 6 and 7 peers only the bitrate moved.
    EXPECT_EQ(record.configurations.size(), 1u);
    EXPECT_EQ(diag.messages("多機自適應切換").size(), 1u);
}

TEST_F(ScreenBroadcasterTest, ReplanSupersededByADisplaySwitchGivesUp) {
    source->displayList = {display(1, 3024, 1964)};
    broadcaster->setQuality(BroadcastQuality::auto_);
    ASSERT_TRUE(startAndRun(4, false));
    broadcaster->updatePeerLoad(5, false);
    // Queued in the same turn as the replan, before the loop runs, so the replan finds a newer
    // generation and abandons itself.
    broadcaster->switchDisplay(99);  // unknown: only the choice and the generation change
    loop->runUntilIdle();
    EXPECT_EQ(broadcaster->selectedDisplayID(), 99u);
    EXPECT_TRUE(source->records.back()->configurations.empty());
    EXPECT_TRUE(source->records.back()->filters.empty());
    EXPECT_TRUE(diag.messages("多機自適應切換").empty());
}

TEST_F(ScreenBroadcasterTest, SwitchingDisplaysMovesTheRunningCapture) {
    source->displayList = {display(1, 640, 360), display(2, 1280, 720)};
    ASSERT_TRUE(startAndRun(1, false));
    std::optional<CaptureStatus> result;
    broadcaster->switchDisplay(2, [&](CaptureStatus s) { result = s; });
    loop->runUntilIdle();
    ASSERT_TRUE(result && result->ok());
    // The switch changes the filter and configuration of the existing stream record.
    const auto& record = *source->records.back();
    ASSERT_EQ(record.filters.size(), 1u);
    EXPECT_EQ(record.filters[0].displayID, 2u);
    ASSERT_EQ(record.configurations.size(), 1u);
    EXPECT_EQ(record.configurations[0].width, 1280);
    EXPECT_EQ(width(), 1280);

    std::vector<DisplayDescriptor> listed;
    broadcaster->refreshDisplays([&](std::vector<DisplayDescriptor> d) { listed = d; });
    loop->runUntilIdle();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[1], (DisplayDescriptor{2, 1, "顯示器 2", 1280, 720, false, 1.0}));
    EXPECT_TRUE(listed[0].isPrimary);
}

TEST_F(ScreenBroadcasterTest, SwitchingTheSecondaryStreamOnGivesAKeyframeAtOnce) {
    source->displayList = {display(1, 1920, 1080)};
    ASSERT_TRUE(startAndRun(1, false));
    deliverFrame(120);
    loop->advance(seconds(0.5));
    ASSERT_TRUE(outputs.waitFor(StreamTier::primary, 2));

    // Turning the secondary stream on while the screen is static must give a keyframe without a
    // new delivery.
    broadcaster->setSimulcast(true, true);
    loop->runUntilIdle();  // static screen, no time passes
    ASSERT_TRUE(outputs.waitFor(StreamTier::secondary, 1));
    auto secondary = outputs.of(StreamTier::secondary);
    ASSERT_TRUE(secondary[0].frame.key);
    auto picture = decodeKeyframe(secondary[0]);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 1280);  // scaled down from the 1920 x 1080 capture
    EXPECT_EQ(picture->height, 720);
    // Centre pixel of the 1280 × 720 picture: row 360, column 640.
    EXPECT_NEAR(picture->luma[1280 * 360 + 640], 120, 3);
    EXPECT_EQ(broadcaster->activeSecondaryWidth(), 1280);
    EXPECT_EQ(broadcaster->activeSecondaryFPS(), 15);

    // Warm keeps the encoder; active again starts with a keyframe without re-creating it.
    broadcaster->setSimulcast(true, false);
    // Half a second while warm, long enough for a stopping encoder to show.
    loop->advance(seconds(0.5));
    EXPECT_TRUE(broadcaster->secondaryEncoderRunning());
    broadcaster->setSimulcast(true, true);
    loop->runUntilIdle();
    ASSERT_TRUE(outputs.waitFor(StreamTier::secondary, 2));
    EXPECT_TRUE(outputs.of(StreamTier::secondary)[1].frame.key);
    // Still one readiness line after reactivation, so the encoder was not created again.
    EXPECT_EQ(diag.messages("同播 Secondary 720p 編碼器就緒（1280x720 @15fps, 1500kbps）").size(),
              1u);

    // Disabling simulcast stops the secondary encoder.
    broadcaster->setSimulcast(false, false);
    loop->runUntilIdle();
    EXPECT_FALSE(broadcaster->secondaryEncoderRunning());
}

// Frames every 1/60 s: the secondary stream takes every fourth, never two within 61.7 ms.
TEST_F(ScreenBroadcasterTest, SecondaryStreamIsPacedAt60fps) {
    ASSERT_TRUE(startAndRun(1, false));
    broadcaster->setSimulcast(true, true);
    loop->runUntilIdle();
    for (int i = 0; i < 60; ++i) {
        deliverFrame(static_cast<std::uint8_t>(i * 4));
        // Frames 0, 4, 8 … dispatch: 4 / 60 s = 66.7 ms clears 61.7 ms, while 3 / 60 s = 50 ms
        // does not.
        const std::size_t expected = static_cast<std::size_t>(i / 4 + 1);
        ASSERT_TRUE(outputs.waitFor(StreamTier::secondary, expected)) << "frame " << i;
        EXPECT_EQ(outputs.count(StreamTier::secondary), expected) << "frame " << i;
        loop->advance(seconds(1.0 / 60));
    }
}

TEST(SecondaryPacingTest, TimePacingTakesEverySecondOrFourthFrame) {
    struct Case {
        int fps;
        int frames;
        int expected;
    };
    for (const Case& c : {Case{30, 30, 15}, Case{60, 60, 15}, Case{24, 24, 12}}) {
        // A pacing value as just activated; its first dispatch is a keyframe.
        ScreenBroadcaster::SecondaryPacing pacing{true, true, true, 0};
        int dispatched = 0;
        int keyframes = 0;
        double last = -1;
        for (int i = 0; i < c.frames; ++i) {
            // Times start at 10 s so the zero last field is far in the past.
            const double now = 10.0 + i / static_cast<double>(c.fps);
            auto decision = pacing.decide(now, false);
            if (!decision.dispatch) continue;
            if (last >= 0) {
                EXPECT_GE(now - last, ScreenBroadcaster::secondaryMinimumSpacing);
            }
            last = now;
            ++dispatched;
            keyframes += decision.keyframe ? 1 : 0;
        }
        // 30 fps takes every second frame (66.7 ms), 24 fps every second (83.3 ms, as 41.7 ms is
        // too close), 60 fps every fourth; each gives 15 or 12.
        EXPECT_EQ(dispatched, c.expected) << c.fps << " fps";
        EXPECT_EQ(keyframes, 1) << "the first, as the stream had just become active";
    }
    ScreenBroadcaster::SecondaryPacing pacing{true, true, false, 10.0};
    // A forced decision dispatches as a keyframe even 10 ms after the last value, ignoring the
    // minimum spacing.
    EXPECT_TRUE(pacing.decide(10.01, true).keyframe) << "forced goes at once, as a keyframe";
    // With either of the first two fields false nothing dispatches, not even when forced.
    EXPECT_FALSE(
        (ScreenBroadcaster::SecondaryPacing{false, true, true, 0}.decide(1, true).dispatch));
    EXPECT_FALSE(
        (ScreenBroadcaster::SecondaryPacing{true, false, true, 0}.decide(1, true).dispatch));
}

}  // namespace
}  // namespace velmora
