/*
 * Integration tests of X11DisplaySource against a 1920x1080 Xvfb server shared by the whole suite.
 * XPainter draws fills, moves the pointer and declares or removes monitors, then the test lists
 * displays, takes screenshots or starts a stream whose frames and errors reach a FrameLog through
 * handlers run on a SerialQueue. Tests read frame sizes, timestamps and sampled colours from the
 * log, usually draining the queue first so every queued delivery has been counted. Each test
 * paints the screen black and parks the pointer in the bottom-right corner in SetUp, and removes
 * the monitors it declared.
 */
#include "capture/X11DisplaySource.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "XPainter.h"
#include "XvfbServer.h"
#include "capture/FrameConverter.h"
#include "ops/DiagLog.h"
#include "platform/Clock.h"
#include "platform/SerialQueue.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::XPainter;
using testing::XvfbServer;

constexpr int screenWidth = 1920;
constexpr int screenHeight = 1080;
// Colours are 0xRRGGBB. Red is R 220, G 30, B 40.
constexpr std::uint32_t red = 0xDC1E28, green = 0x28C83C, blue = 0x1E3CD2, grey = 0x808080;

// BT.601 video range and bilinear scaling keep a flat colour within a few steps.
constexpr int tolerance = 8;

// The pixel bytes are B, G, R. Each channel may differ by up to tolerance: B 44, G 27, R 215 still
// counts as red, at distances 4, 3 and 5.
bool near(const std::uint8_t* bgra, std::uint32_t rgb) {
    return std::abs(bgra[2] - int((rgb >> 16) & 0xFF)) <= tolerance &&
           std::abs(bgra[1] - int((rgb >> 8) & 0xFF)) <= tolerance &&
           std::abs(bgra[0] - int(rgb & 0xFF)) <= tolerance;
}

std::string describe(const std::uint8_t* bgra) {
    std::ostringstream out;
    out << "rgb(" << int(bgra[2]) << "," << int(bgra[1]) << "," << int(bgra[0]) << ")";
    return out.str();
}

// Colour at a fraction of the picture.
const std::uint8_t* at(const BgraImage& image, double fx, double fy) {
    // Fractions are scaled and truncated: (0.75, 0.25) on 1920x1080 is column 1440 of row 270.
    // Fractions stay below 1 to land inside the image.
    return image.row(static_cast<int>(fy * image.height)) + 4 * static_cast<int>(fx * image.width);
}

/// Records what a stream delivers; converts the newest frame and lets the frame go at once
/// (unless told to hold them), so the stream's small pool is never the limit.
class FrameLog {
  public:
    // Size and timestamp of one delivered frame, kept for every frame, while only the newest
    // picture is kept.
    struct Entry {
        int width = 0;
        int height = 0;
        std::uint64_t timestampMicros = 0;
    };

    // The first handler receives frames and the second receives errors. Both capture this, so the
    // log must outlive any delivery.
    DisplayStreamHandlers handlers() {
        return {[this](std::shared_ptr<VideoFrame> frame) { record(std::move(frame)); },
                [this](const CaptureError& e) {
                    std::lock_guard lock(mutex);
                    error = e;
                    changed.notify_all();
                }};
    }

    bool waitForFrames(std::size_t count, std::chrono::seconds timeout = 10s) {
        std::unique_lock lock(mutex);
        // Returns false when fewer than count frames have arrived by the timeout.
        return changed.wait_for(lock, timeout, [&] { return entries.size() >= count; });
    }
    std::optional<CaptureError> waitForError(std::chrono::seconds timeout = 10s) {
        std::unique_lock lock(mutex);
        // Returns whatever error has been stored, which is empty after a timeout.
        changed.wait_for(lock, timeout, [&] { return error.has_value(); });
        return error;
    }
    std::vector<Entry> all() {
        std::lock_guard lock(mutex);
        return entries;
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return entries.size();
    }
    BgraImage latest() {
        std::lock_guard lock(mutex);
        return lastImage;
    }
    void holdFrames(bool hold) {
        // Declared before the lock so the released frames are destroyed after the mutex is
        // unlocked, not while holding it.
        std::vector<std::shared_ptr<VideoFrame>> released;
        std::lock_guard lock(mutex);
        holding = hold;
        if (!hold) released.swap(held);
    }

  private:
    void record(std::shared_ptr<VideoFrame> frame) {
        // The conversion runs before the lock is taken, so waiters are not blocked meanwhile.
        // Without holding, the frame is let go when this function returns.
        BgraImage image = FrameConverter::toBgra(*frame);
        std::lock_guard lock(mutex);
        entries.push_back({frame->width, frame->height, frame->timestampMicros});
        lastImage = std::move(image);
        if (holding) held.push_back(std::move(frame));
        changed.notify_all();
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Entry> entries;
    BgraImage lastImage;
    bool holding = false;
    std::vector<std::shared_ptr<VideoFrame>> held;
    std::optional<CaptureError> error;
};

class X11DisplaySourceTest : public ::testing::Test {
  protected:
    // One server and one diagnostic-log directory named by the process id serve all tests; server
    // stays null when Xvfb cannot start, and SetUp then skips.
    static void SetUpTestSuite() {
        logDirectory = std::filesystem::temp_directory_path() /
                       ("velmora-x11-test-" + std::to_string(getpid()));
        std::filesystem::create_directories(logDirectory);
        DiagLog::setDirectoryForTesting(logDirectory);
        server = XvfbServer::start(screenWidth, screenHeight);
    }
    static void TearDownTestSuite() {
        server.reset();
        DiagLog::flush();
        std::filesystem::remove_all(logDirectory);
    }

    void SetUp() override {
        if (!server) GTEST_SKIP() << "Xvfb is not installed or did not start";
        painter = XPainter::open(server->display());
        ASSERT_TRUE(painter);
        painter->fill({0, 0, screenWidth, screenHeight}, 0x000000);
        // Parks the pointer in the corner, away from every point the tests sample.
        painter->movePointer(screenWidth - 1, screenHeight - 1);
        source =
            std::make_unique<X11DisplaySource>(X11DisplaySource::Options{server->display(), true});
    }

    void TearDown() override {
        // The stream goes first, then pending tasks on the queue run while the FrameLog is still
        // alive.
        stream.reset();
        queue->drain();
    }

    void paintQuadrants() {
        painter->fill({0, 0, screenWidth / 2, screenHeight / 2}, red);
        painter->fill({screenWidth / 2, 0, screenWidth / 2, screenHeight / 2}, green);
        painter->fill({0, screenHeight / 2, screenWidth / 2, screenHeight / 2}, blue);
        painter->fill({screenWidth / 2, screenHeight / 2, screenWidth / 2, screenHeight / 2}, grey);
    }

    static void expectQuadrants(const BgraImage& image) {
        EXPECT_TRUE(near(at(image, 0.25, 0.25), red)) << describe(at(image, 0.25, 0.25));
        EXPECT_TRUE(near(at(image, 0.75, 0.25), green)) << describe(at(image, 0.75, 0.25));
        EXPECT_TRUE(near(at(image, 0.25, 0.75), blue)) << describe(at(image, 0.25, 0.75));
        EXPECT_TRUE(near(at(image, 0.75, 0.75), grey)) << describe(at(image, 0.75, 0.75));
    }

    CaptureDisplay onlyDisplay() {
        auto list = source->displays();
        EXPECT_TRUE(list.ok());
        // Returns a default CaptureDisplay when listing fails or is empty, after recording the
        // failure.
        return list.ok() && !list.value().empty() ? list.value().front() : CaptureDisplay{};
    }

    void start(const CaptureFilter& filter, const CaptureConfiguration& config) {
        auto started = source->startCapture(filter, config, queue, log.handlers());
        // ASSERT_TRUE only returns from this helper, so callers must not expect stream to be set
        // after a failure.
        ASSERT_TRUE(started.ok()) << started.error().description;
        stream = std::move(started).value();
    }

    static CaptureConfiguration config(int width, int height, int fps, bool cursor) {
        CaptureConfiguration c = CaptureConfiguration::make(width, height, fps);
        c.showsCursor = cursor;
        return c;
    }

    static inline std::unique_ptr<XvfbServer> server;
    static inline std::filesystem::path logDirectory;
    std::unique_ptr<XPainter> painter;
    std::unique_ptr<X11DisplaySource> source;
    std::shared_ptr<SerialQueue> queue = std::make_shared<SerialQueue>("velmora.screen.capture");
    FrameLog log;
    std::unique_ptr<DisplayStream> stream;
};

TEST_F(X11DisplaySourceTest, ListsTheScreenAndDeclaredMonitorsPrimaryFirst) {
    CaptureDisplay screen = onlyDisplay();
    EXPECT_EQ(screen.width, screenWidth);
    EXPECT_EQ(screen.height, screenHeight);
    EXPECT_EQ(screen.scale, 1.0);

    std::uint32_t left = painter->declareMonitor("VELMORA-L", {0, 0, 960, 1080}, false);
    std::uint32_t right = painter->declareMonitor("VELMORA-R", {960, 0, 960, 1080}, true);
    ASSERT_NE(left, 0u);
    ASSERT_NE(right, 0u);
    // The list is taken while both monitors exist; they are removed before any assertion so a
    // failing check does not leave them declared for later tests.
    auto list = source->displays();
    painter->removeMonitor("VELMORA-L");
    painter->removeMonitor("VELMORA-R");
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list.value().size(), 3u);
    const auto& d = list.value();
    EXPECT_EQ(d[0].id, right);
    EXPECT_EQ(d[0].name, "VELMORA-R");
    EXPECT_TRUE(d[0].isPrimary);
    // The primary monitor comes first, whatever its position.
    EXPECT_EQ((PixelRect{d[0].x, d[0].y, d[0].width, d[0].height}), (PixelRect{960, 0, 960, 1080}));
    // The rest by position; "screen" and VELMORA-L share the top-left corner, so by id.
    EXPECT_EQ(d[1].id, std::min(left, screen.id));
    EXPECT_EQ(d[2].id, std::max(left, screen.id));
    const CaptureDisplay& l = d[1].id == left ? d[1] : d[2];
    EXPECT_EQ(l.name, "VELMORA-L");
    EXPECT_EQ((PixelRect{l.x, l.y, l.width, l.height}), (PixelRect{0, 0, 960, 1080}));
    EXPECT_FALSE(l.isPrimary);
    EXPECT_EQ(CaptureGeometry::nativePixelDimensions(l), (NativePixelDimensions{960, 1080, 1.0}));

    // With the monitors gone, only the whole screen is listed again.
    ASSERT_TRUE(source->displays().ok());
    EXPECT_EQ(source->displays().value().size(), 1u);
}

TEST_F(X11DisplaySourceTest, CapturedPictureMatchesTheDrawnPattern) {
    paintQuadrants();
    CaptureDisplay screen = onlyDisplay();
    std::uint64_t before = Clock::monotonicMicros();
    start(CaptureFilter::wholeDisplay(screen.id), config(screenWidth, screenHeight, 30, false));
    ASSERT_TRUE(log.waitForFrames(1));
    EXPECT_TRUE(stream->usesSharedMemory());
    BgraImage native = log.latest();
    ASSERT_EQ(native.width, screenWidth);
    ASSERT_EQ(native.height, screenHeight);
    expectQuadrants(native);
    auto first = log.all().front();
    // The first timestamp falls between the start call and now, both read from
    // Clock::monotonicMicros.
    EXPECT_GE(first.timestampMicros, before);
    EXPECT_LE(first.timestampMicros, Clock::monotonicMicros());

    // Scaled down, and into a frame of another shape (bars left and right).
    ASSERT_TRUE(stream->updateConfiguration(config(640, 360, 30, false)).ok());
    ASSERT_TRUE(log.waitForFrames(2));
    expectQuadrants(log.latest());
    // A 16:9 picture 360 tall is 640 wide, so an 800-wide frame has 80-pixel bars on each side.
    // Column 0.02 * 800 = 16 lies in the left bar, and column 0.3 * 800 = 240 is 160 pixels into
    // the picture, a quarter of its 640, inside red.
    ASSERT_TRUE(stream->updateConfiguration(config(800, 360, 30, false)).ok());
    ASSERT_TRUE(log.waitForFrames(3));
    BgraImage barred = log.latest();
    EXPECT_EQ(barred.width, 800);
    EXPECT_TRUE(near(at(barred, 0.02, 0.5), 0x000000)) << describe(at(barred, 0.02, 0.5));
    EXPECT_TRUE(near(at(barred, 0.3, 0.25), red)) << describe(at(barred, 0.3, 0.25));
}

TEST_F(X11DisplaySourceTest, StaticScreenYieldsOnlyTheFirstFrame) {
    paintQuadrants();
    start(CaptureFilter::wholeDisplay(onlyDisplay().id), config(480, 270, 30, true));
    ASSERT_TRUE(log.waitForFrames(1));
    // Nothing changes, so nothing may arrive: watch for a while (30 ticks' worth).
    std::this_thread::sleep_for(1s);
    queue->drain();
    EXPECT_EQ(log.count(), 1u);
}

TEST_F(X11DisplaySourceTest, MovingRectangleYieldsFramesAtTheConfiguredRateAndNoFaster) {
    constexpr int fps = 10;
    start(CaptureFilter::wholeDisplay(onlyDisplay().id), config(480, 270, fps, false));
    ASSERT_TRUE(log.waitForFrames(1));
    auto until = std::chrono::steady_clock::now() + 1500ms;
    for (int step = 0; std::chrono::steady_clock::now() < until; ++step) {
        // The white block moves 16 pixels per step, wrapping within 1920 - 200 = 1720 so it stays
        // on screen, about every 5 ms.
        int x = (step * 16) % (screenWidth - 200);
        painter->fill({0, 400, screenWidth, 200}, 0x000000);
        painter->fill({x, 400, 200, 200}, 0xFFFFFF);
        std::this_thread::sleep_for(5ms);
    }
    queue->drain();
    auto frames = log.all();
    // 1,000,000 / 10 gives 100,000 µs between frames; one microsecond of slack allows for
    // rounding.
    const std::uint64_t interval = 1'000'000 / fps;
    for (std::size_t i = 1; i < frames.size(); ++i) {
        EXPECT_GE(frames[i].timestampMicros - frames[i - 1].timestampMicros, interval - 1)
            << "frames " << i - 1 << " and " << i;
    }
    // 1.5 s of motion at 10 fps is 15 frames; a loaded machine may lose a few ticks.
    EXPECT_LE(frames.size(), 1u + 16u);
    EXPECT_GE(frames.size(), 1u + 8u);
}

TEST_F(X11DisplaySourceTest, ChangeIsGrabbedWhenDrawnNotAtTheNextTick) {
    // Ticks 2 s apart: a change drawn just after one tick is grabbed long before the next,
    // and a change on another monitor of the same X screen makes no frame at all.
    painter->fill({0, 0, screenWidth, screenHeight}, grey);
    std::uint32_t left = painter->declareMonitor("VELMORA-DL", {0, 0, 960, 1080}, false);
    ASSERT_NE(left, 0u);
    CaptureConfiguration slow = config(480, 540, 30, false);
    slow.minimumFrameInterval = 2s;
    start(CaptureFilter::wholeDisplay(left), slow);
    ASSERT_TRUE(log.waitForFrames(1));
    const std::chrono::steady_clock::time_point first{
        std::chrono::microseconds(log.all().front().timestampMicros)};

    // Past the first tick: the interval allows a frame, the next tick is ~1.8 s away.
    std::this_thread::sleep_until(first + 2200ms);
    // The right half lies outside the captured left monitor, though on the same X screen.
    painter->fill({960, 0, 960, 1080}, red);
    std::this_thread::sleep_for(300ms);
    queue->drain();
    EXPECT_EQ(log.count(), 1u) << "a change on the other monitor made a frame";

    const std::uint64_t drawn = Clock::monotonicMicros();
    painter->fill({0, 0, 960, 1080}, blue);
    ASSERT_TRUE(log.waitForFrames(2));
    EXPECT_TRUE(near(at(log.latest(), 0.5, 0.5), blue)) << describe(at(log.latest(), 0.5, 0.5));
    // The periodic tick would have come ~1.5 s after the drawing.
    EXPECT_LT(log.all().back().timestampMicros - drawn, 1'000'000u);
    painter->removeMonitor("VELMORA-DL");
}

TEST_F(X11DisplaySourceTest, CursorIsDrawnAndMovingItMakesAFrame) {
    painter->fill({0, 0, screenWidth, screenHeight}, grey);
    painter->movePointer(400, 300);
    CaptureDisplay screen = onlyDisplay();
    // Counts the pixels in the 16x16 square around (cx, cy) that are not grey; more than 10 means
    // the cursor is drawn there.
    auto cursorPixels = [](const BgraImage& image, int cx, int cy) {
        int differing = 0;
        for (int y = cy - 8; y < cy + 8; ++y) {
            for (int x = cx - 8; x < cx + 8; ++x) {
                if (!near(image.row(y) + 4 * x, grey)) ++differing;
            }
        }
        return differing;
    };

    start(CaptureFilter::wholeDisplay(screen.id), config(screenWidth, screenHeight, 30, true));
    ASSERT_TRUE(log.waitForFrames(1));
    EXPECT_GT(cursorPixels(log.latest(), 400, 300), 10);
    EXPECT_EQ(cursorPixels(log.latest(), 900, 700), 0);

    // Only the pointer moves: the picture still changes.
    painter->movePointer(900, 700);
    ASSERT_TRUE(log.waitForFrames(2));
    EXPECT_EQ(cursorPixels(log.latest(), 400, 300), 0);
    EXPECT_GT(cursorPixels(log.latest(), 900, 700), 10);

    // Without the cursor, the switch alone makes a frame, and it has no cursor at its last
    // position.
    ASSERT_TRUE(stream->updateConfiguration(config(screenWidth, screenHeight, 30, false)).ok());
    ASSERT_TRUE(log.waitForFrames(3));
    EXPECT_EQ(cursorPixels(log.latest(), 900, 700), 0);
}

TEST_F(X11DisplaySourceTest, SwitchingDisplayAndSizeTakesEffectOnTheNextFrame) {
    painter->fill({0, 0, 960, 1080}, red);
    painter->fill({960, 0, 960, 1080}, blue);
    std::uint32_t left = painter->declareMonitor("VELMORA-SL", {0, 0, 960, 1080}, false);
    std::uint32_t right = painter->declareMonitor("VELMORA-SR", {960, 0, 960, 1080}, false);
    ASSERT_NE(left, 0u);
    ASSERT_NE(right, 0u);

    start(CaptureFilter::wholeDisplay(left), config(480, 540, 30, false));
    ASSERT_TRUE(log.waitForFrames(1));
    EXPECT_TRUE(near(at(log.latest(), 0.5, 0.5), red));

    // The screen is static: the switch alone makes the next frame, already of the new display.
    ASSERT_TRUE(stream->updateContentFilter(CaptureFilter::wholeDisplay(right)).ok());
    ASSERT_TRUE(log.waitForFrames(2));
    auto frames = log.all();
    EXPECT_EQ(frames.size(), 2u);
    EXPECT_TRUE(near(at(log.latest(), 0.5, 0.5), blue)) << describe(at(log.latest(), 0.5, 0.5));

    ASSERT_TRUE(stream->updateConfiguration(config(320, 360, 30, false)).ok());
    ASSERT_TRUE(log.waitForFrames(3));
    EXPECT_EQ(log.all().back().width, 320);
    EXPECT_EQ(log.all().back().height, 360);
    EXPECT_TRUE(near(at(log.latest(), 0.5, 0.5), blue));

    // An unknown display is refused and the capture stays where it was.
    auto refused = stream->updateContentFilter(CaptureFilter::wholeDisplay(0xFFFFFF));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, CaptureError::Code::displayNotFound);
    // A change on the right monitor still makes a frame, so the stream stays on it after the
    // refused switch.
    painter->fill({960, 0, 960, 1080}, green);
    ASSERT_TRUE(log.waitForFrames(4));
    EXPECT_TRUE(near(at(log.latest(), 0.5, 0.5), green));

    painter->removeMonitor("VELMORA-SL");
    painter->removeMonitor("VELMORA-SR");
}

TEST_F(X11DisplaySourceTest, DisplayThatDisappearsStopsTheStreamWithAnError) {
    std::uint32_t gone = painter->declareMonitor("VELMORA-GONE", {0, 0, 640, 480}, false);
    ASSERT_NE(gone, 0u);
    start(CaptureFilter::wholeDisplay(gone), config(640, 480, 30, false));
    ASSERT_TRUE(log.waitForFrames(1));
    painter->removeMonitor("VELMORA-GONE");
    auto error = log.waitForError();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code, CaptureError::Code::displayGone);
    // The error description names the id of the display that went away.
    EXPECT_NE(error->description.find(std::to_string(gone)), std::string::npos);
    // Stopped for good: changes make no more frames.
    std::size_t frames = log.count();
    painter->fill({0, 0, 640, 480}, red);
    std::this_thread::sleep_for(200ms);
    queue->drain();
    EXPECT_EQ(log.count(), frames);
}

TEST_F(X11DisplaySourceTest, FramesWaitWhileTheConsumerHoldsTheWholeQueue) {
    log.holdFrames(true);
    start(CaptureFilter::wholeDisplay(onlyDisplay().id), config(320, 180, 30, false));
    // Number of frames the stream may have out at once; holding them all should stop deliveries.
    const auto depth = static_cast<std::size_t>(CaptureConfiguration::defaultQueueDepth);
    // Changes until the consumer holds the whole queue (however slow the machine), then
    // ten more frame intervals of changes that must make no frame.
    int step = 0;
    auto paint = [&] {
        // Alternating red and blue every 10 ms keeps the picture changing.
        painter->fill({0, 0, 400, 400}, ++step % 2 ? red : blue);
        std::this_thread::sleep_for(10ms);
    };
    for (auto giveUp = std::chrono::steady_clock::now() + 10s;
         log.count() < depth && std::chrono::steady_clock::now() < giveUp;)
        paint();
    // 330 ms is about ten intervals of 33 ms at 30 fps.
    for (auto until = std::chrono::steady_clock::now() + 330ms;
         std::chrono::steady_clock::now() < until;)
        paint();
    queue->drain();
    EXPECT_EQ(log.count(), static_cast<std::size_t>(CaptureConfiguration::defaultQueueDepth));
    // Letting the held frames go frees the queue, so one more change must make frame depth + 1.
    log.holdFrames(false);
    painter->fill({0, 0, 400, 400}, green);
    EXPECT_TRUE(log.waitForFrames(CaptureConfiguration::defaultQueueDepth + 1));
}

TEST_F(X11DisplaySourceTest, ScreenshotIsScaledToTheGivenWidth) {
    paintQuadrants();
    CaptureDisplay screen = onlyDisplay();
    auto shot = source->screenshot(CaptureFilter::wholeDisplay(screen.id), 720, false);
    ASSERT_TRUE(shot.ok()) << shot.error().description;
    EXPECT_EQ(shot.value().width, 720);
    // 720 / 1920 of 1080 is 405; the expected height is the even value 404 just below it.
    EXPECT_EQ(shot.value().height, 404);
    expectQuadrants(shot.value());
    // Byte 3 is alpha; screenshots are expected fully opaque.
    EXPECT_EQ(at(shot.value(), 0.5, 0.5)[3], 0xFF);

    auto missing = source->screenshot(CaptureFilter::wholeDisplay(0xFFFFFF), 720);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().code, CaptureError::Code::displayNotFound);
    // A width of 0 is refused.
    EXPECT_FALSE(source->screenshot(CaptureFilter::wholeDisplay(screen.id), 0).ok());
}

TEST_F(X11DisplaySourceTest, PreflightAndConfigurationChecks) {
    EXPECT_TRUE(source->preflight().ok());
    // The guidance text names the display it was built for.
    EXPECT_NE(source->permissionGuidance().find(server->display()), std::string::npos);

    CaptureFilter filter = CaptureFilter::wholeDisplay(onlyDisplay().id);
    CaptureConfiguration zeroRate = config(640, 360, 30, true);
    zeroRate.minimumFrameInterval = std::chrono::nanoseconds(0);
    CaptureConfiguration noQueue = config(640, 360, 30, true);
    noQueue.queueDepth = 0;
    for (const auto& bad :
         {config(1, 1, 30, true), config(640, 40000, 30, true), zeroRate, noQueue}) {
        auto refused = source->startCapture(filter, bad, queue, log.handlers());
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().code, CaptureError::Code::invalidConfiguration);
    }
    auto unknown = source->startCapture(CaptureFilter::wholeDisplay(0xFFFFFF),
                                        config(640, 360, 30, true), queue, log.handlers());
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().code, CaptureError::Code::displayNotFound);

    // Odd sizes are rounded down to even, as NV12 needs.
    start(filter, config(641, 361, 30, true));
    ASSERT_TRUE(log.waitForFrames(1));
    EXPECT_EQ(log.all().front().width, 640);
    EXPECT_EQ(log.all().front().height, 360);
}

TEST_F(X11DisplaySourceTest, MissingDisplayServerIsAValueWithADiagnosticLine) {
    // No server is expected on display :59999, so every call fails to connect.
    X11DisplaySource nowhere(X11DisplaySource::Options{":59999", true});
    auto listed = nowhere.displays();
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.error().code, CaptureError::Code::noXDisplay);
    EXPECT_NE(listed.error().description.find("DISPLAY=:59999"), std::string::npos);
    EXPECT_EQ(nowhere.preflight().error().code, CaptureError::Code::noXDisplay);
    EXPECT_FALSE(nowhere
                     .startCapture(CaptureFilter::wholeDisplay(1), config(640, 360, 30, true),
                                   queue, log.handlers())
                     .ok());
    // Flushed so the line written by the failed connection is in the file before it is read.
    DiagLog::flush();
    std::ifstream file(DiagLog::logPath());
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_NE(text.str().find("cannot connect to the X display \":59999\""), std::string::npos);
}

TEST_F(X11DisplaySourceTest, WithoutSharedMemoryPixelsAreCopiedAndALostServerIsReported) {
    // The -extension MIT-SHM argument disables that extension, so the source must fall back to
    // copying pixels.
    auto plain = XvfbServer::start(640, 480, {"-extension", "MIT-SHM"});
    ASSERT_TRUE(plain);
    auto plainPainter = XPainter::open(plain->display());
    ASSERT_TRUE(plainPainter);
    plainPainter->fill({0, 0, 640, 480}, green);
    X11DisplaySource plainSource(X11DisplaySource::Options{plain->display(), true});
    EXPECT_TRUE(plainSource.preflight().ok());
    auto screen = plainSource.displays();
    ASSERT_TRUE(screen.ok());

    auto started = plainSource.startCapture(CaptureFilter::wholeDisplay(screen.value()[0].id),
                                            config(640, 480, 30, false), queue, log.handlers());
    ASSERT_TRUE(started.ok()) << started.error().description;
    stream = std::move(started).value();
    ASSERT_TRUE(log.waitForFrames(1));
    EXPECT_FALSE(stream->usesSharedMemory());
    EXPECT_TRUE(near(at(log.latest(), 0.5, 0.5), green)) << describe(at(log.latest(), 0.5, 0.5));

    // The painter's connection is closed before the server is killed; the stream then reports the
    // lost connection through the error handler.
    plainPainter.reset();
    plain->kill();
    auto error = log.waitForError();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code, CaptureError::Code::connectionLost);
}

}  // namespace
}  // namespace velmora
