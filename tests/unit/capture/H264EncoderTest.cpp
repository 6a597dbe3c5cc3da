#include "capture/H264Encoder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "ops/DiagLog.h"
#include "platform/VirtualEventLoop.h"
#include "support/AvDecoder.h"
#include "support/DiagCapture.h"
#include "support/TestPictures.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::clipPicture;
using testing::DecodedPicture;
using testing::H264TestDecoder;
using testing::lumaOf;

constexpr auto outputTimeout = std::chrono::seconds(30);

struct Output {
    Bytes unit;
    bool isKeyframe = false;
    std::optional<Bytes> sps;
    std::optional<Bytes> pps;
};

// Collects the encoder's outputs; `hold` makes the callback wait until released.
class Collector {
  public:
    H264Encoder::EncodedCallback callback() {
        return [this](Bytes unit, bool key, std::optional<Bytes> sps, std::optional<Bytes> pps) {
            std::unique_lock lock(mutex);
            outputs.push_back({std::move(unit), key, std::move(sps), std::move(pps)});
            ++inCallback;
            changed.notify_all();
            changed.wait(lock, [&] { return !holding; });
            --inCallback;
        };
    }
    bool waitFor(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, outputTimeout, [&] { return outputs.size() >= count; });
    }
    void hold() {
        std::lock_guard lock(mutex);
        holding = true;
    }
    void release() {
        std::lock_guard lock(mutex);
        holding = false;
        changed.notify_all();
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return outputs.size();
    }
    Output at(std::size_t index) {
        std::lock_guard lock(mutex);
        return outputs.at(index);
    }

  private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Output> outputs;
    bool holding = false;
    int inCallback = 0;
};

std::shared_ptr<VideoFrame> noiseFrame(int width, int height, unsigned seed) {
    auto frame = std::make_shared<VideoFrame>();
    frame->allocate(width, height);
    std::mt19937 random(seed);
    for (auto& byte : frame->planeY) byte = static_cast<std::uint8_t>(random());
    for (auto& byte : frame->planeUV) byte = static_cast<std::uint8_t>(random());
    return frame;
}

// The encoder's clock: a virtual loop whose time the test sets (forward only), in seconds
// that read as 100.0 at the start.
struct VirtualClock {
    static constexpr double start = 100.0;
    std::shared_ptr<VirtualEventLoop> loop = std::make_shared<VirtualEventLoop>();

    VirtualClock& operator=(double seconds) {
        // Whole nanoseconds from the start, so steps never accumulate rounding.
        const EventLoop::Duration target(std::llround((seconds - start) * 1e9));
        loop->advance(target - loop->elapsed());
        return *this;
    }
};

class H264EncoderTest : public ::testing::Test {
  protected:
    void TearDown() override { encoder.stop(); }
    std::string logText() const { return diag.text(); }
    // Encodes one frame and waits for its output.
    Output encodeOne(const std::shared_ptr<const VideoFrame>& frame) {
        const std::size_t before = collector.count();
        encoder.encode(frame);
        EXPECT_TRUE(collector.waitFor(before + 1)) << "no output for frame " << before;
        return collector.count() > before ? collector.at(before) : Output{};
    }

    velmora::testing::DiagCapture diag{"h264-test"};  // outlives the encoder below
    VirtualClock now;                                 // the keyframe rules' time, starting at 100 s
    H264Encoder encoder{"velmora.test", now.loop};
    Collector collector;
};

bool isIdr(const Output& output) {
    auto types = testing::nalTypes(output.unit);
    return types && !types->empty() && (*types)[0] == 5;
}

TEST_F(H264EncoderTest, OddSizeIsMadeEvenAndLogged) {
    encoder.start(1, 1081, 30, 1'000'000, collector.callback());
    EXPECT_EQ(encoder.encodedWidth(), 2);
    EXPECT_EQ(encoder.encodedHeight(), 1080);
    EXPECT_NE(logText().find("H.264 編碼器啟動（2x1080 @30fps, 1000kbps, CABAC High）"),
              std::string::npos);

    Output out = encodeOne(clipPicture(2, 1080, 0));
    ASSERT_TRUE(out.isKeyframe);
    auto picture = H264TestDecoder::decodeAlone(out.unit, out.sps, out.pps);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 2);
    EXPECT_EQ(picture->height, 1080);
}

// Access units carry only slices, each with its 4-byte length; keyframes are IDR with a High
// profile SPS and a CABAC PPS beside them, decode on their own, and carry the colour tags.
TEST_F(H264EncoderTest, OutputIsLengthPrefixedHighCabacColourTaggedAndDecodes) {
    encoder.start(320, 240, 30, 800'000, 0.19, collector.callback());
    H264TestDecoder stream;
    for (int i = 0; i < 12; ++i) {
        now = 100.0 + i / 30.0;  // keyframes 0.19 s apart: frames 0 and 6
        auto frame = clipPicture(320, 240, i);
        Output out = encodeOne(frame);
        auto types = testing::nalTypes(out.unit);
        ASSERT_TRUE(types) << "frame " << i;
        for (int type : *types) EXPECT_TRUE(type == 1 || type == 5) << "NAL type " << type;
        EXPECT_EQ(out.isKeyframe, i % 6 == 0) << "frame " << i;
        EXPECT_EQ(isIdr(out), out.isKeyframe);
        if (out.isKeyframe) {
            ASSERT_TRUE(out.sps && out.pps);
            EXPECT_EQ((*out.sps)[0] & 0x1F, 7);
            EXPECT_EQ((*out.sps)[1], 100) << "profile_idc High";
            EXPECT_EQ(testing::ppsUsesCabac(*out.pps), std::optional<bool>(true));
            auto alone = H264TestDecoder::decodeAlone(out.unit, out.sps, out.pps);
            ASSERT_TRUE(alone) << "keyframe " << i << " does not decode on its own";
            EXPECT_GT(testing::psnr(alone->luma, lumaOf(*frame)), 30.0);
        } else {
            EXPECT_FALSE(out.sps || out.pps);
        }
        auto picture = stream.decode(out.unit, out.sps, out.pps);
        ASSERT_TRUE(picture) << "frame " << i;
        EXPECT_EQ(picture->colorPrimaries, 1);  // AVCOL_PRI_BT709
        EXPECT_EQ(picture->colorTransfer, 1);
        EXPECT_EQ(picture->colorSpace, 6);  // AVCOL_SPC_SMPTE170M: the conversion's matrix
        EXPECT_GT(testing::psnr(picture->luma, lumaOf(*frame)), 30.0) << "frame " << i;
    }
}

// The preset changes with pixel rate; every one in use must keep High profile and CABAC.
TEST_F(H264EncoderTest, EveryPresetInUseKeepsHighProfileAndCabac) {
    struct Size {
        int width, height, fps;
    };
    for (Size size :
         {Size{1280, 720, 15}, Size{1920, 1080, 30}, Size{1920, 1080, 60}, Size{2560, 1440, 60}}) {
        SCOPED_TRACE(std::to_string(size.height) + "p" + std::to_string(size.fps) + " " +
                     H264Encoder::presetFor(size.width, size.height, size.fps));
        Collector output;
        encoder.start(size.width, size.height, size.fps, 8'000'000, output.callback());
        encoder.encode(clipPicture(size.width, size.height, 0));
        ASSERT_TRUE(output.waitFor(1));
        Output out = output.at(0);
        ASSERT_TRUE(out.sps && out.pps);
        EXPECT_EQ((*out.sps)[1], 100) << "profile_idc High";
        EXPECT_EQ(testing::ppsUsesCabac(*out.pps), std::optional<bool>(true));
        encoder.stop();
    }
}

TEST_F(H264EncoderTest, KeyframeRequestsAndPeriodicKeyframes) {
    struct Step {
        double at;
        int requests;  // keyframe requests 0.1 s apart before the frame
        bool keyframe;
    };
    const Step steps[] = {
        {100.0, 0, true},                      // first frame of a session
        {100.5, 0, false},  {100.6, 1, true},  // a request
        {100.7, 1, false},                     // 0.1 s after the honoured one: ignored
        {100.85, 1, true},                     // 0.25 s after it
        {101.5, 2, true},                      // two requests 0.1 s apart force one keyframe
        {101.55, 0, false}, {103.0, 0, true},  // 1.5 s after the last forced keyframe
        {103.1, 0, false},
    };
    encoder.start(320, 240, 30, 800'000, 1.5, collector.callback());
    int index = 0;
    for (const Step& step : steps) {
        for (int r = 0; r < step.requests; ++r) {
            now = step.at - 0.1 * (step.requests - 1 - r) - 0.01;
            encoder.requestKeyframe();
        }
        now = step.at;
        Output out = encodeOne(clipPicture(320, 240, index++));
        EXPECT_EQ(out.isKeyframe, step.keyframe) << "frame at " << step.at;
        EXPECT_EQ(isIdr(out), step.keyframe) << "frame at " << step.at;
    }
}

// x264 starts an IDR by itself once its maximum interval (60 frames here) has passed; when
// frame 60 comes a moment before the wall-clock interval is up, the wall-clock rule would
// force another IDR on frame 61. One IDR per interval, however the two fall.
TEST_F(H264EncoderTest, PeriodicKeyframeRightAfterX264sOwnIsNotRepeated) {
    encoder.start(160, 120, 30, 400'000, 2.0, collector.callback());
    std::vector<int> keyframes;
    for (int i = 0; i < 124; ++i) {
        now = 100.0 + i / 30.0 - (i == 60 ? 0.002 : 0.0);  // frame 60 arrives 2 ms early
        if (encodeOne(clipPicture(160, 120, i)).isKeyframe) keyframes.push_back(i);
    }
    EXPECT_EQ(keyframes, (std::vector<int>{0, 60, 120}));
}

// With rate to spare, a static picture after an IDR is a near-empty delta frame: the rate
// control may not spend the surplus re-coding the IDR's detail at a near-lossless quantiser,
// which made the frame after every IDR as costly as the IDR itself.
TEST_F(H264EncoderTest, StaticPictureAfterAnIdrCostsLittle) {
    encoder.start(320, 240, 30, 8'000'000, 100.0, collector.callback());
    const auto picture = noiseFrame(320, 240, 7);
    std::vector<std::size_t> sizes;
    for (int i = 0; i < 36; ++i) {
        now = 100.0 + i / 30.0;
        if (i == 30) encoder.requestKeyframe();
        sizes.push_back(encodeOne(picture).unit.size());
    }
    std::ostringstream all;
    for (std::size_t size : sizes) all << size << ' ';
    // Frame 30 is the requested IDR; the session's first IDR is left out, as the rate
    // control starts from a guess there.
    EXPECT_LT(sizes[31] * 20, sizes[30]) << all.str();
}

TEST_F(H264EncoderTest, FirstFrameAfterEveryStartIsKeyframe) {
    encoder.start(320, 240, 30, 800'000, collector.callback());
    EXPECT_TRUE(encodeOne(clipPicture(320, 240, 0)).isKeyframe);
    EXPECT_FALSE(encodeOne(clipPicture(320, 240, 1)).isKeyframe);

    encoder.start(160, 120, 30, 400'000, collector.callback());
    Output out = encodeOne(clipPicture(160, 120, 2));
    ASSERT_TRUE(out.isKeyframe);
    auto picture = H264TestDecoder::decodeAlone(out.unit, out.sps, out.pps);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 160);
}

TEST_F(H264EncoderTest, ThirdFrameWhileTwoInFlightIsDropped) {
    encoder.start(320, 240, 30, 800'000, collector.callback());
    collector.hold();  // the worker stays in the first callback
    encoder.encode(clipPicture(320, 240, 0));
    ASSERT_TRUE(collector.waitFor(1));

    // The first frame has left the encoder; the next two wait in its queue.
    auto second = clipPicture(320, 240, 1), third = clipPicture(320, 240, 2),
         fourth = clipPicture(320, 240, 3);
    encoder.encode(second);
    encoder.encode(third);
    encoder.encode(fourth);
    EXPECT_EQ(second.use_count(), 2);
    EXPECT_EQ(third.use_count(), 2);
    EXPECT_EQ(fourth.use_count(), 1) << "a third frame in flight must be dropped, not queued";

    collector.release();
    ASSERT_TRUE(collector.waitFor(3));
    Output next = encodeOne(clipPicture(320, 240, 4));  // accepted again once outputs arrived
    EXPECT_FALSE(next.unit.empty());
    EXPECT_EQ(collector.count(), 4u);
}

TEST_F(H264EncoderTest, NothingOfAnOldSessionAfterStop) {
    auto pool = VideoFramePool::make(320, 240, 4);
    auto fill = [&](int index) {
        auto frame = pool->acquire();
        *frame = *clipPicture(320, 240, index);
        return std::shared_ptr<const VideoFrame>(frame);
    };
    encoder.start(320, 240, 30, 800'000, collector.callback());
    collector.hold();
    encoder.encode(fill(0));
    ASSERT_TRUE(collector.waitFor(1));
    encoder.encode(fill(1));  // queued behind the held callback
    std::thread stopper([&] { encoder.stop(); });
    // The stop has begun once it discarded the queued frame back to its pool.
    const auto deadline = std::chrono::steady_clock::now() + outputTimeout;
    while (pool->outstanding() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(pool->outstanding(), 0u);
    collector.release();
    stopper.join();
    EXPECT_EQ(collector.count(), 1u);

    encoder.encode(clipPicture(320, 240, 2));  // stopped: dropped
    Collector next;
    encoder.start(320, 240, 30, 800'000, next.callback());
    encoder.encode(clipPicture(320, 240, 3));
    ASSERT_TRUE(next.waitFor(1));
    EXPECT_TRUE(next.at(0).isKeyframe);
    EXPECT_EQ(collector.count(), 1u);
}

TEST_F(H264EncoderTest, FramesSmallerThanTheSessionAreDroppedLargerOnesCropped) {
    encoder.start(320, 240, 30, 800'000, collector.callback());
    auto small = clipPicture(160, 240, 0);
    encoder.encode(small);
    EXPECT_EQ(small.use_count(), 1);

    auto large = clipPicture(640, 480, 0);
    Output out = encodeOne(large);
    auto picture = H264TestDecoder::decodeAlone(out.unit, out.sps, out.pps);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 320);
    EXPECT_EQ(picture->height, 240);
    std::vector<std::uint8_t> corner;
    for (int y = 0; y < 240; ++y) {
        const auto* row = large->dataY() + static_cast<std::size_t>(y) * large->strideY;
        corner.insert(corner.end(), row, row + 320);
    }
    EXPECT_GT(testing::psnr(picture->luma, corner), 30.0);
}

TEST_F(H264EncoderTest, BitrateChangesBelowTheDeadBandAreIgnored) {
    encoder.start(320, 240, 30, 6'000'000, collector.callback());
    encoder.updateBitrate(6'200'000);
    EXPECT_EQ(encoder.currentBitrate(), 6'000'000);
    EXPECT_EQ(logText().find("動態碼率"), std::string::npos);
    encoder.updateBitrate(6'250'000);
    EXPECT_EQ(encoder.currentBitrate(), 6'250'000);
    EXPECT_NE(logText().find("H.264 動態碼率調整為 6250kbps"), std::string::npos);
}

// Noise cannot be compressed, so the output follows the rate in force. The new rate starts
// with a keyframe, and the stream decodes straight through the change.
TEST_F(H264EncoderTest, AppliedBitrateChangesTheOutputRate) {
    encoder.start(320, 240, 30, 300'000, 100.0, collector.callback());
    H264TestDecoder stream;
    auto bytesOf = [&](int frames, unsigned seed) {
        std::size_t total = 0;
        for (int i = 0; i < frames; ++i) {
            Output out = encodeOne(noiseFrame(320, 240, seed + i));
            EXPECT_TRUE(stream.decode(out.unit, out.sps, out.pps)) << "seed " << seed + i;
            total += out.unit.size();
        }
        return total;
    };
    bytesOf(15, 0);  // let the rate control settle
    const std::size_t low = bytesOf(30, 100);
    encoder.updateBitrate(3'000'000);
    Output first = encodeOne(noiseFrame(320, 240, 199));
    EXPECT_TRUE(first.isKeyframe && first.sps && first.pps);
    EXPECT_TRUE(stream.decode(first.unit, first.sps, first.pps));
    bytesOf(14, 200);
    const std::size_t high = bytesOf(30, 300);
    EXPECT_GT(high, low * 4) << "low " << low << " high " << high;
    EXPECT_LT(low * 8, 300'000 * 1.6) << "30 frames are one second";
}

TEST_F(H264EncoderTest, FailedOpenIsLoggedAndLeavesTheEncoderStopped) {
    // x264 refuses an unknown preset before it allocates anything. (A refused open further
    // in, such as a zero bit rate, leaks a few bytes inside libx264, which LeakSanitizer
    // would report against this test.)
    encoder.setPresetOverride("no-such-preset");
    encoder.start(320, 240, 30, 800'000, collector.callback());
    EXPECT_NE(logText().find("H.264 編碼器建立失敗: -1"), std::string::npos);
    EXPECT_EQ(logText().find("H.264 編碼器啟動"), std::string::npos);
    auto frame = clipPicture(320, 240, 0);
    encoder.encode(frame);
    EXPECT_EQ(frame.use_count(), 1);
    encoder.updateBitrate(1'000'000);
    EXPECT_EQ(logText().find("動態碼率"), std::string::npos);
}

TEST(H264EncoderRules, ReadAVCCKeepsSlicesOnly) {
    const Bytes sei{0, 0, 0, 3, 0x06, 0x05, 0x01};
    const Bytes sps{0, 0, 0, 2, 0x67, 0x64};
    const Bytes pps{0, 0, 0, 2, 0x68, 0xEE};
    const Bytes idr{0, 0, 0, 3, 0x65, 0x88, 0x84};
    const Bytes slice{0, 0, 0, 2, 0x41, 0x9A};
    auto join = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    EXPECT_EQ(H264Encoder::readAVCC(join({sei, idr})), idr);
    EXPECT_EQ(H264Encoder::readAVCC(join({sps, pps, sei, idr, slice})), join({idr, slice}));
    EXPECT_EQ(H264Encoder::readAVCC(join({idr, {0, 0, 0, 0}, slice})), idr) << "zero length ends";
    EXPECT_EQ(H264Encoder::readAVCC(join({idr, {0, 0, 0, 9, 0x41}})), idr) << "overrun ends";
    EXPECT_EQ(H264Encoder::readAVCC(join({idr, {0, 0}})), idr) << "short tail ignored";
    EXPECT_TRUE(H264Encoder::readAVCC(join({sei})).empty());
}

TEST(H264EncoderRules, SizesKeyframeSpacingAndDataRateLimit) {
    EXPECT_EQ(H264Encoder::evenDimension(1), 2);
    EXPECT_EQ(H264Encoder::evenDimension(-5), 2);
    EXPECT_EQ(H264Encoder::evenDimension(3), 2);
    EXPECT_EQ(H264Encoder::evenDimension(1081), 1080);
    EXPECT_EQ(H264Encoder::maxKeyFrameInterval(30, 1.5), 45);
    EXPECT_EQ(H264Encoder::maxKeyFrameInterval(60, 0.5), 60);
    EXPECT_EQ(H264Encoder::maxKeyFrameInterval(15, 1.0), 15);
    EXPECT_EQ(H264Encoder::dataRateLimitBytes(200'000), 64'000);
    EXPECT_EQ(H264Encoder::dataRateLimitBytes(8'000'000), 1'600'000);
}

}  // namespace
}  // namespace velmora
