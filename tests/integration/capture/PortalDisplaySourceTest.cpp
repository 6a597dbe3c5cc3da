#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "capture/FrameConverter.h"
#include "capture/PortalDisplaySource.h"
#include "integration/capture/WaylandStack.h"
#include "platform/SerialQueue.h"
#include "platform/Settings.h"
#include "support/AvDecoder.h"
#include "support/TestPictures.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::lumaOf;
using testing::WaylandStack;

constexpr int outputWidth = 1920;  // the stack's output
constexpr int outputHeight = 1080;
constexpr auto waitLimit = 30s;  // real processes on a loaded machine, under ASan

/// Quadrants of four colours with a grey ramp across the middle band: a wrong stride, offset,
/// channel order or scale shows in the luma.
std::vector<std::uint8_t> pattern(int width, int height, std::uint32_t shift) {
    const std::uint32_t colours[4] = {0xDC1E28, 0x28C83C, 0x1E3CD2, 0x808080};
    std::vector<std::uint8_t> bgra(static_cast<std::size_t>(width) * height * 4, 0xFF);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint8_t* px = &bgra[(static_cast<std::size_t>(y) * width + x) * 4];
            if (y >= height * 2 / 5 && y < height * 3 / 5) {
                px[0] = px[1] = px[2] = static_cast<std::uint8_t>(x * 255 / (width - 1));
                continue;
            }
            std::uint32_t rgb = colours[((y >= height / 2) * 2 + (x >= width / 2) + shift) % 4];
            px[0] = rgb & 0xFF;
            px[1] = (rgb >> 8) & 0xFF;
            px[2] = (rgb >> 16) & 0xFF;
        }
    }
    return bgra;
}

/// The luma the capture should give for the picture, through the capture's own conversion.
std::vector<std::uint8_t> expectedLuma(std::vector<std::uint8_t> bgra, int width, int height,
                                       int outWidth, int outHeight) {
    VideoFrame expected;
    expected.allocate(outWidth, outHeight);
    ConversionScratch scratch;
    FrameConverter::toNV12({bgra.data(), width, height, width * 4}, expected, scratch);
    return lumaOf(expected);
}

/// Collects a stream's frames and errors for the test thread.
class Collector {
  public:
    DisplayStreamHandlers handlers() {
        DisplayStreamHandlers h;
        h.onFrame = [this](std::shared_ptr<VideoFrame> frame) {
            std::lock_guard lock(mutex);
            ++count;
            latest = std::make_shared<VideoFrame>(*frame);  // give the pool its frame back
            changed.notify_all();
        };
        h.onError = [this](const CaptureError& e) {
            std::lock_guard lock(mutex);
            error = e;
            changed.notify_all();
        };
        return h;
    }
    /// Waits for a frame that satisfies `match`; the frame or null.
    template <typename Match>
    std::shared_ptr<VideoFrame> waitFor(Match match) {
        std::unique_lock lock(mutex);
        std::shared_ptr<VideoFrame> found;
        changed.wait_for(lock, waitLimit, [&] {
            if (latest && match(*latest)) found = latest;
            return found || error;
        });
        return found;
    }
    int frames() {
        std::lock_guard lock(mutex);
        return count;
    }
    std::optional<CaptureError> failure() {
        std::lock_guard lock(mutex);
        return error;
    }

  private:
    std::mutex mutex;
    std::condition_variable changed;
    std::shared_ptr<VideoFrame> latest;
    std::optional<CaptureError> error;
    int count = 0;
};

CaptureFilter filterOfFirstDisplay() {
    CaptureFilter filter;
    filter.displayID = 1;
    return filter;
}

class PortalDisplaySourceTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { stack = WaylandStack::start(whyNoStack).release(); }
    static void TearDownTestSuite() {
        delete stack;
        stack = nullptr;
    }
    void SetUp() override {
        if (!stack) GTEST_SKIP() << whyNoStack;
        stack->setRefusing(false);
        // The desktop is shared with other tests, which may have left another output size.
        ASSERT_TRUE(stack->setOutputSize(outputWidth, outputHeight));
        source = makeSource(settings);
    }
    void TearDown() override {
        if (stack) stack->setRefusing(false);
    }

    static std::shared_ptr<PortalDisplaySource> makeSource(std::shared_ptr<SettingsStore> store) {
        PortalDisplaySource::Options options;
        options.busAddress = stack->busAddress();
        options.settings = std::move(store);
        return std::make_shared<PortalDisplaySource>(options);
    }
    CaptureResult<std::unique_ptr<DisplayStream>> start(Collector& collector, int width,
                                                        int height) {
        return source->startCapture(filterOfFirstDisplay(),
                                    CaptureConfiguration::make(width, height, 30), queue,
                                    collector.handlers());
    }
    ::testing::AssertionResult granted() {
        auto status = source->requestPermission();
        if (status) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << status.error().description;
    }
    std::optional<std::string> storedGrant() const {
        return settings->string(PortalDisplaySource::restoreTokenKey);
    }

    static inline WaylandStack* stack = nullptr;
    static inline std::string whyNoStack;
    std::shared_ptr<MemorySettingsStore> settings = std::make_shared<MemorySettingsStore>();
    std::shared_ptr<PortalDisplaySource> source;
    std::shared_ptr<SerialQueue> queue = std::make_shared<SerialQueue>("velmora.screen.capture");
};

// The grant is asked for once through the portal's dialog, kept, and used from then on
// without a dialog; the frames are the picture on the output and follow its changes; a
// static output sends nothing further.
TEST_F(PortalDisplaySourceTest, KeptGrantCapturesTheScreenWithoutAskingAgain) {
    const int dialogsBefore = stack->dialogCount();
    auto denied = source->preflight();
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().description, source->permissionGuidance());
    EXPECT_EQ(stack->dialogCount(), dialogsBefore) << "a preflight must never ask";

    ASSERT_TRUE(granted());
    EXPECT_EQ(stack->dialogCount(), dialogsBefore + 1);
    const auto firstGrant = storedGrant();
    ASSERT_TRUE(firstGrant && !firstGrant->empty());

    // A new source (a restarted console) with the same settings needs no dialog.
    source = makeSource(settings);
    ASSERT_TRUE(source->preflight());
    auto listed = source->displays();
    ASSERT_TRUE(listed) << listed.error().description;
    ASSERT_EQ(listed.value().size(), 1u);
    EXPECT_EQ(listed.value()[0].width, outputWidth);
    EXPECT_EQ(listed.value()[0].height, outputHeight);
    EXPECT_TRUE(listed.value()[0].isPrimary);

    const auto first = pattern(outputWidth, outputHeight, 0);
    ASSERT_TRUE(stack->showPicture(first, outputWidth, outputHeight));
    const auto firstLuma = expectedLuma(first, outputWidth, outputHeight, 1280, 720);
    Collector collector;
    auto stream = start(collector, 1280, 720);
    ASSERT_TRUE(stream) << stream.error().description;
    auto matched = collector.waitFor([&](const VideoFrame& f) {
        return f.width == 1280 && testing::psnr(lumaOf(f), firstLuma) > 35.0;
    });
    ASSERT_TRUE(matched) << "no frame showed the picture";

    // Nothing changes: at most a frame already on its way arrives.
    const int settled = collector.frames();
    std::this_thread::sleep_for(1500ms);
    EXPECT_LE(collector.frames() - settled, 1) << "a static screen kept sending frames";

    const auto second = pattern(outputWidth, outputHeight, 1);
    ASSERT_TRUE(stack->showPicture(second, outputWidth, outputHeight));
    const auto secondLuma = expectedLuma(second, outputWidth, outputHeight, 1280, 720);
    EXPECT_TRUE(collector.waitFor([&](const VideoFrame& f) {
        return testing::psnr(lumaOf(f), secondLuma) > 35.0;
    })) << "the change never reached the frames";
    EXPECT_FALSE(collector.failure());
    stream.value()->stop();
    EXPECT_EQ(stack->dialogCount(), dialogsBefore + 1) << "the kept grant asked again";
}

// A grant the user refuses, or one the portal no longer accepts, gives the permission text
// and leaves nothing kept.
TEST_F(PortalDisplaySourceTest, RefusedOrRevokedGrantGivesThePermissionText) {
    stack->setRefusing(true);
    auto refused = source->requestPermission();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, CaptureError::Code::grabFailed);
    EXPECT_EQ(refused.error().description, source->permissionGuidance());
    EXPECT_FALSE(storedGrant());

    // A kept grant the portal does not know (revoked): the portal asks, the user declines.
    settings->set(PortalDisplaySource::restoreTokenKey,
                  std::string("6f1c2a4e-0d3b-4c8e-9a57-2b6e1f0c3d9a"));
    source = makeSource(settings);
    auto revoked = source->preflight();
    ASSERT_FALSE(revoked);
    EXPECT_EQ(revoked.error().description, source->permissionGuidance());
    EXPECT_FALSE(storedGrant());
    Collector collector;
    auto stream = start(collector, 640, 360);
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().description, source->permissionGuidance());
}

// The output changes size under a running capture: the frames keep the configured size and
// show the whole new picture; the display list and the still say the new size.
TEST_F(PortalDisplaySourceTest, FollowsAChangeOfTheOutputSize) {
    ASSERT_TRUE(granted());
    const auto wide = pattern(outputWidth, outputHeight, 2);
    ASSERT_TRUE(stack->showPicture(wide, outputWidth, outputHeight));
    Collector collector;
    auto stream = start(collector, 1280, 720);
    ASSERT_TRUE(stream) << stream.error().description;
    const auto wideLuma = expectedLuma(wide, outputWidth, outputHeight, 1280, 720);
    ASSERT_TRUE(collector.waitFor(
        [&](const VideoFrame& f) { return testing::psnr(lumaOf(f), wideLuma) > 35.0; }));

    struct RestoreSize {
        ~RestoreSize() { stack->setOutputSize(outputWidth, outputHeight); }
    } restore;
    ASSERT_TRUE(stack->setOutputSize(1024, 768));
    const auto square = pattern(1024, 768, 3);
    ASSERT_TRUE(stack->showPicture(square, 1024, 768));
    const auto squareLuma = expectedLuma(square, 1024, 768, 1280, 720);
    EXPECT_TRUE(collector.waitFor([&](const VideoFrame& f) {
        return testing::psnr(lumaOf(f), squareLuma) > 30.0;
    })) << "the frames did not follow the new size";
    EXPECT_FALSE(collector.failure());
    stream.value()->stop();

    auto listed = source->displays();
    ASSERT_TRUE(listed) << listed.error().description;
    EXPECT_EQ(listed.value()[0].width, 1024);
    EXPECT_EQ(listed.value()[0].height, 768);
    auto still = source->screenshot(filterOfFirstDisplay(), 720);
    ASSERT_TRUE(still) << still.error().description;
    EXPECT_EQ(still.value().width, 720);
    EXPECT_EQ(still.value().height, 540);
}

// A configuration update takes effect at once, with a frame of the static screen.
TEST_F(PortalDisplaySourceTest, UpdateDeliversAFrameOfTheStaticScreen) {
    ASSERT_TRUE(granted());
    Collector collector;
    auto stream = start(collector, 640, 360);
    ASSERT_TRUE(stream) << stream.error().description;
    ASSERT_TRUE(collector.waitFor([](const VideoFrame& f) { return f.width == 640; }));
    ASSERT_TRUE(stream.value()->updateConfiguration(CaptureConfiguration::make(960, 540, 15)));
    EXPECT_TRUE(collector.waitFor([](const VideoFrame& f) { return f.width == 960; }));
    EXPECT_FALSE(stream.value()->updateConfiguration(CaptureConfiguration::make(0, 540, 15)));
}

}  // namespace
}  // namespace velmora
