/*
 * Runs the screen broadcaster end to end on a real screen source and decodes what it sends as a
 * student would. The source is either a private Xvfb server read by X11DisplaySource or a headless
 * Wayland desktop read through the portal. BroadcasterFixture builds the source and broadcaster
 * for each test and routes every packed frame into a Receiver, which decodes it and wakes any test
 * waiting for a matching picture. A test draws with show(), starts with startAndWait(), then waits
 * on the Receiver for a picture whose luma matches the drawing. The parameterised suite runs its
 * tests once per source, while the X11-only suite covers RandR monitors; the Wayland stack is
 * shared by the suite and deleted when the suite ends.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "XPainter.h"
#include "XvfbServer.h"
#include "capture/FrameConverter.h"
#include "capture/PortalDisplaySource.h"
#include "capture/ScreenBroadcaster.h"
#include "capture/X11DisplaySource.h"
#include "integration/capture/WaylandStack.h"
#include "integration/sound/PulseTestSupport.h"
#include "media/MediaPayload.h"
#include "platform/SerialQueue.h"
#include "platform/Settings.h"
#include "sound/PulseSystemSoundSource.h"
#include "support/AvDecoder.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::WaylandStack;
using testing::XPainter;
using testing::XvfbServer;

// The screen size both sources are set to; the colours below are 0xRRGGBB.
constexpr int screenWidth = 1280;
constexpr int screenHeight = 720;
constexpr std::uint32_t red = 0xDC1E28, green = 0x28C83C, blue = 0x1E3CD2, grey = 0x808080;
constexpr auto waitLimit = 30s;  // real servers on a loaded machine, under ASan

// Decodes the primary stream as a student does and keeps the newest picture.
class Receiver {
  public:
    // Payloads that do not unpack as an H.264 frame are ignored. Decoding happens before the lock
    // is taken, so waiters are never blocked by the decoder. A frame that yields no picture still
    // counts and still wakes waiters, but keeps the previous picture.
    void add(const Bytes& packed) {
        auto frame = MediaPayload::unpackH264Frame(packed);
        if (!frame) return;
        auto picture = decoder.decode(frame->annexB, frame->sps, frame->pps);
        std::lock_guard lock(mutex);
        ++frames;
        if (picture) latest = std::move(picture);
        changed.notify_all();
    }
    /// Waits until a decoded picture satisfies `test`; the picture, or none on time-out.
    template <typename Test>
    std::optional<testing::DecodedPicture> waitFor(Test test) {
        // The test runs again after wait_for, because a time-out returns with the predicate false.
        // What is returned is a copy of the newest picture, taken while the lock is held.
        std::unique_lock lock(mutex);
        changed.wait_for(lock, waitLimit, [&] { return latest && test(*latest); });
        if (latest && test(*latest)) return latest;
        return std::nullopt;
    }

  private:
    testing::H264TestDecoder decoder;  // on the encoder's output thread only
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t frames = 0;
    std::optional<testing::DecodedPicture> latest;
};

// Luma of a flat colour as the capture converts it (BT.601 video range).
int lumaOf(std::uint32_t rgb) {
    // NV12 halves chroma in both directions, so 2 x 2 is the smallest whole image. For a flat
    // colour all four luma samples are equal, so the top-left sample stands for the colour.
    BgraImage image;
    image.allocate(2, 2);
    for (int i = 0; i < 4; ++i) {
        image.pixels[4 * i] = rgb & 0xFF;
        image.pixels[4 * i + 1] = (rgb >> 8) & 0xFF;
        image.pixels[4 * i + 2] = (rgb >> 16) & 0xFF;
    }
    VideoFrame frame;
    frame.allocate(2, 2);
    ConversionScratch scratch;
    FrameConverter::toNV12({image.pixels.data(), 2, 2, image.stride}, frame, scratch);
    return frame.planeY[0];
}

int centreLuma(const testing::DecodedPicture& p) {
    // Index of the middle sample in the tightly packed luma. For a 640 x 720 monitor crop this is
    // 360 * 640 + 320.
    return p.luma[static_cast<std::size_t>(p.height / 2) * p.width + p.width / 2];
}

enum class Source { x11, portal };

/// The broadcaster on one screen source: a private Xvfb with the X11 source, or the headless
/// Wayland desktop with the portal source (its grant given once, as by the teacher).
class BroadcasterFixture : public ::testing::Test {
  protected:
    static void TearDownTestSuite() {
        delete stack;
        stack = nullptr;
    }

    // Leaves `broadcaster` null when a skip or fatal assertion stops set-up, so TearDown must
    // check it before use.
    void setUpSource(Source kind) {
        source = kind;
        auto env = ScreenBroadcaster::Environment::standard(mainLoop);
        if (kind == Source::x11) {
            xvfb = XvfbServer::start(screenWidth, screenHeight);
            if (!xvfb) GTEST_SKIP() << "Xvfb is not available";
            painter = XPainter::open(xvfb->display());
            ASSERT_TRUE(painter);
            // Parks the pointer in the bottom-right corner, away from the top-left and centre
            // samples that the tests read.
            painter->movePointer(screenWidth - 1, screenHeight - 1);
            X11DisplaySource::Options options;
            options.displayName = xvfb->display();
            env.displaySource = std::make_shared<X11DisplaySource>(options);
        } else {
            // The first portal test starts the desktop. If that start fails, later portal tests
            // try again and record why in whyNoStack.
            if (!stack) stack = WaylandStack::start(whyNoStack).release();
            if (!stack) GTEST_SKIP() << whyNoStack;
            ASSERT_TRUE(stack->setOutputSize(screenWidth, screenHeight));
            PortalDisplaySource::Options options;
            options.busAddress = stack->busAddress();
            options.settings = std::make_shared<MemorySettingsStore>();
            auto portal = std::make_shared<PortalDisplaySource>(options);
            // Every test has its own empty settings store, so no earlier grant is kept and each
            // one asks through the portal once.
            auto granted = portal->requestPermission();
            ASSERT_TRUE(granted) << granted.error().description;
            env.displaySource = portal;
            // The system sound of such a desktop is PipeWire's PulseAudio server.
            if (const std::string pulse = stack->pulseServer(); !pulse.empty()) {
                // The previous PULSE_SERVER value, or its absence, is saved so that TearDown can
                // put it back.
                const char* before = std::getenv("PULSE_SERVER");
                savedPulseServer = before ? std::optional<std::string>(before) : std::nullopt;
                ::setenv("PULSE_SERVER", pulse.c_str(), 1);
                // The environment is built again after PULSE_SERVER is set, so standard() runs
                // with the desktop's server in place. The portal has to be set on the new
                // environment as well.
                env = ScreenBroadcaster::Environment::standard(mainLoop);
                env.displaySource = portal;
                pulseReplaced = true;
            }
        }
        broadcaster = std::make_unique<ScreenBroadcaster>(std::move(env));
        // Set before any start, so the first frame already reaches the receiver.
        broadcaster->setOnFrame([this](const Bytes& packed) { receiver.add(packed); });
    }
    void TearDown() override {
        // Stopping and destroying the broadcaster first ends its callbacks before the environment
        // is restored.
        if (broadcaster) broadcaster->stop();
        broadcaster.reset();
        // Only a test that replaced PULSE_SERVER restores it. Otherwise the variable is left as
        // the test found it.
        if (!pulseReplaced) return;
        if (savedPulseServer)
            ::setenv("PULSE_SERVER", savedPulseServer->c_str(), 1);
        else
            ::unsetenv("PULSE_SERVER");
    }

    /// Puts the picture (0xRRGGBB per pixel, row by row) on the whole screen.
    void show(const std::function<std::uint32_t(int x, int y)>& colourAt) {
        // On X11 each row is drawn as runs of one colour. With the quadrant picture, x = 640 ends
        // the first run and x = 1280 flushes the last one, giving two 640 x 1 fills per row.
        // Letting x reach screenWidth is what draws the final run.
        if (source == Source::x11) {
            // Flat runs of one colour, drawn as rectangles row by row.
            for (int y = 0; y < screenHeight; ++y) {
                int start = 0;
                for (int x = 1; x <= screenWidth; ++x) {
                    if (x < screenWidth && colourAt(x, y) == colourAt(start, y)) continue;
                    painter->fill({start, y, x - start, 1}, colourAt(start, y));
                    start = x;
                }
            }
            // Waits until the X server has taken the drawing, so a capture that starts next sees
            // it.
            painter->sync();
            return;
        }
        // The portal desktop takes a whole BGRA picture. Alpha is set opaque because the vector
        // starts out zeroed.
        std::vector<std::uint8_t> bgra(static_cast<std::size_t>(screenWidth) * screenHeight * 4);
        for (int y = 0; y < screenHeight; ++y) {
            for (int x = 0; x < screenWidth; ++x) {
                const std::uint32_t rgb = colourAt(x, y);
                std::uint8_t* px = &bgra[(static_cast<std::size_t>(y) * screenWidth + x) * 4];
                px[0] = rgb & 0xFF;
                px[1] = (rgb >> 8) & 0xFF;
                px[2] = (rgb >> 16) & 0xFF;
                px[3] = 0xFF;
            }
        }
        ASSERT_TRUE(stack->showPicture(bgra, screenWidth, screenHeight));
    }

    bool startAndWait(int peers, bool multicast) {
        // The promise is shared because both callbacks are copied into the broadcaster. Success
        // sets an empty message and failure sets its text.
        auto done = std::make_shared<std::promise<std::string>>();
        broadcaster->start(
            peers, multicast, [done] { done->set_value(""); },
            [done](const std::string& message) { done->set_value(message); });
        auto result = done->get_future();
        // A start that reports nothing within the limit fails here rather than hanging the test.
        if (result.wait_for(waitLimit) != std::future_status::ready) return false;
        const std::string message = result.get();
        // Puts the broadcaster's error text into the test output.
        EXPECT_EQ(message, "");
        return message.empty();
    }

    static inline WaylandStack* stack = nullptr;
    static inline std::string whyNoStack;
    Source source = Source::x11;
    bool pulseReplaced = false;
    std::optional<std::string> savedPulseServer;
    std::shared_ptr<SerialQueue> mainLoop = std::make_shared<SerialQueue>("velmora.test.main");
    std::unique_ptr<XvfbServer> xvfb;
    std::unique_ptr<XPainter> painter;
    Receiver receiver;
    // Declared after receiver, so it is destroyed first; its frame callback refers to receiver.
    std::unique_ptr<ScreenBroadcaster> broadcaster;
};

/// The tests that hold for any screen source, run once on each.
class ScreenBroadcasterIntegrationTest : public BroadcasterFixture,
                                         public ::testing::WithParamInterface<Source> {
  protected:
    void SetUp() override { setUpSource(GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(EachSource, ScreenBroadcasterIntegrationTest,
                         ::testing::Values(Source::x11, Source::portal), [](const auto& param) {
                             // Names each instance "X11" or "Portal" in the test names.
                             return param.param == Source::x11 ? "X11" : "Portal";
                         });

/// Monitors declared on one X screen.
class ScreenBroadcasterX11Test : public BroadcasterFixture {
  protected:
    void SetUp() override { setUpSource(Source::x11); }
};

// What the students decode is the picture on the screen, and it follows a change.
TEST_P(ScreenBroadcasterIntegrationTest, FramesDecodeToTheDrawnPicture) {
    const std::uint32_t colours[4] = {red, green, blue, grey};
    show([&](int x, int y) {
        // Quadrant index = (bottom half) * 2 + (right half): top-left red, top-right green,
        // bottom-left blue, bottom-right grey.
        return colours[(y >= screenHeight / 2) * 2 + (x >= screenWidth / 2)];
    });
    ASSERT_TRUE(startAndWait(1, false));

    // The expected luma: the drawn quadrants through the capture's own conversion.
    BgraImage drawn;
    drawn.allocate(screenWidth, screenHeight);
    for (int y = 0; y < screenHeight; ++y) {
        for (int x = 0; x < screenWidth; ++x) {
            const std::uint32_t rgb = colours[(y >= screenHeight / 2) * 2 + (x >= screenWidth / 2)];
            std::uint8_t* px = drawn.row(y) + 4 * x;
            px[0] = rgb & 0xFF;
            px[1] = (rgb >> 8) & 0xFF;
            px[2] = (rgb >> 16) & 0xFF;
        }
    }
    VideoFrame expected;
    expected.allocate(screenWidth, screenHeight);
    ConversionScratch scratch;
    FrameConverter::toNV12({drawn.pixels.data(), screenWidth, screenHeight, drawn.stride}, expected,
                           scratch);
    // Copies the luma row by row so the strideY padding is dropped. The result then lines up with
    // the decoder's packed luma.
    std::vector<std::uint8_t> expectedLuma;
    for (int y = 0; y < screenHeight; ++y) {
        const auto* row = expected.dataY() + static_cast<std::size_t>(y) * expected.strideY;
        expectedLuma.insert(expectedLuma.end(), row, row + screenWidth);
    }
    // Only a picture at the full 1280 width counts as the first full frame.
    auto first = receiver.waitFor([](const auto& p) { return p.width == screenWidth; });
    ASSERT_TRUE(first) << "no decodable frame";
    EXPECT_EQ(first->height, screenHeight);
    EXPECT_GT(testing::psnr(first->luma, expectedLuma), 35.0);

    show([](int, int) { return blue; });
    const int blueLuma = lumaOf(blue);
    // Both the corner and the centre must be near blue's luma, so a picture that is only partly
    // updated does not pass.
    auto changed = receiver.waitFor([&](const auto& p) {
        return std::abs(p.luma[0] - blueLuma) <= 4 && std::abs(centreLuma(p) - blueLuma) <= 4;
    });
    EXPECT_TRUE(changed) << "the change never reached the decoded picture";
}

// Two RandR monitors of one X screen: the broadcast moves from the first to the second.
TEST_F(ScreenBroadcasterX11Test, SwitchesBetweenTwoMonitorsOfOneScreen) {
    // declareMonitor gives the monitor's id, or 0 if it failed. Only the left monitor is declared
    // primary.
    const std::uint32_t left =
        painter->declareMonitor("VELMORA-L", {0, 0, screenWidth / 2, screenHeight}, true);
    const std::uint32_t right = painter->declareMonitor(
        "VELMORA-R", {screenWidth / 2, 0, screenWidth / 2, screenHeight}, false);
    ASSERT_NE(left, 0u);
    ASSERT_NE(right, 0u);
    painter->fill({0, 0, screenWidth / 2, screenHeight}, green);
    painter->fill({screenWidth / 2, 0, screenWidth / 2, screenHeight}, blue);
    painter->sync();

    auto listed = std::make_shared<std::promise<std::vector<DisplayDescriptor>>>();
    // The display list arrives through a callback, so a promise carries it back to the test
    // thread.
    broadcaster->refreshDisplays([listed](auto displays) { listed->set_value(displays); });
    auto displays = listed->get_future();
    ASSERT_EQ(displays.wait_for(waitLimit), std::future_status::ready);
    const auto descriptors = displays.get();
    // Xvfb's own whole-screen monitor may be listed besides the two.
    ASSERT_GE(descriptors.size(), 2u);
    EXPECT_EQ(descriptors[0].id, left) << "the primary comes first";
    EXPECT_EQ(descriptors[0].name, "顯示器 1");
    EXPECT_TRUE(descriptors[0].isPrimary);
    EXPECT_EQ(std::count_if(descriptors.begin(), descriptors.end(),
                            [&](const DisplayDescriptor& d) { return d.id == right; }),
              1);

    ASSERT_TRUE(startAndWait(1, false));
    const int greenLuma = lumaOf(green);
    const int blueLuma = lumaOf(blue);
    // A picture 640 wide with a green centre shows that the left monitor's area alone is captured.
    ASSERT_TRUE(receiver.waitFor([&](const auto& p) {
        return p.width == screenWidth / 2 && std::abs(centreLuma(p) - greenLuma) <= 4;
    })) << "the first monitor is not what is broadcast";

    auto switched = std::make_shared<std::promise<CaptureStatus>>();
    // The outcome of the switch arrives through its callback. The selected id is checked once the
    // callback has run.
    broadcaster->switchDisplay(right, [switched](CaptureStatus s) { switched->set_value(s); });
    auto outcome = switched->get_future();
    ASSERT_EQ(outcome.wait_for(waitLimit), std::future_status::ready);
    EXPECT_TRUE(outcome.get().ok());
    EXPECT_EQ(broadcaster->selectedDisplayID(), right);
    EXPECT_TRUE(receiver.waitFor([&](const auto& p) {
        return p.width == screenWidth / 2 && std::abs(centreLuma(p) - blueLuma) <= 4;
    })) << "the broadcast did not move to the second monitor";
}

// With the system sound reachable the broadcast carries sound packets; a server that is not
// there makes the probe fail, which the broadcaster turns into a video-only broadcast.
TEST_P(ScreenBroadcasterIntegrationTest, SoundFromTheNullSinkOrVideoOnly) {
    // probe gives a value that is set when the server cannot be reached: set for a socket path
    // that does not exist, empty for the shared server.
    EXPECT_TRUE(PulseSystemSoundSource::probe("unix:/nonexistent/velmora/native", 5s));
    auto server = test::sharedPulseServer();
    if (!server) GTEST_SKIP() << "no PulseAudio server (PULSE_SERVER)";
    EXPECT_FALSE(PulseSystemSoundSource::probe(*server, 10s));

    std::mutex mutex;
    std::condition_variable arrived;
    int packets = 0;
    // The counter and its mutex live on this test's stack, which is why the broadcaster is
    // destroyed before the test returns.
    broadcaster->setOnSoundCastPacket([&](Bytes) {
        std::lock_guard lock(mutex);
        ++packets;
        arrived.notify_all();
    });
    ASSERT_TRUE(startAndWait(1, false));
    EXPECT_TRUE(broadcaster->hasAudioOutput());

    // A tone into the default sink until the first packet of it comes back (bounded).
    test::PulsePlayer player(*server, "@DEFAULT_SINK@");
    ASSERT_TRUE(player.isOpen());
    const auto deadline = std::chrono::steady_clock::now() + waitLimit;
    auto received = [&] {
        std::lock_guard lock(mutex);
        return packets > 0;
    };
    // Keeps playing short bursts of tone until a packet arrives or the deadline passes.
    while (!received() && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(player.play(0.1, 440, 0.5));
    }
    EXPECT_TRUE(received()) << "no sound packet from the system sound";
    broadcaster.reset();  // its sound queue ends before the counter it calls goes
}

}  // namespace
}  // namespace velmora
