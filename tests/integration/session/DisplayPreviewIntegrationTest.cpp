// The session's displays and standby preview on a private Xvfb with two monitors: the list
// comes from RandR, the preview is a real 720-pixel-wide grab of the chosen monitor.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "capture/ScreenBroadcaster.h"
#include "capture/X11DisplaySource.h"
#include "integration/capture/XPainter.h"
#include "integration/capture/XvfbServer.h"
#include "platform/IdSource.h"
#include "platform/SerialQueue.h"
#include "platform/Settings.h"
#include "session/ScreenDisplayControl.h"
#include "session/TeacherViewModel.h"
#include "support/DiagCapture.h"
#include "support/RunOnLoop.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

// Polls every 5 ms. The deadline is checked only after a failed condition, so a condition that
// turns true at the last moment still counts.
bool waitUntil(const std::function<bool()>& condition, std::chrono::seconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

constexpr int screenWidth = 1920;
constexpr int screenHeight = 1080;
// Colours are written as 0xRRGGBB.
constexpr std::uint32_t red = 0xE02020;
constexpr std::uint32_t blue = 0x2040E0;

class DisplayPreviewIntegrationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Settings::setShared(store);
        xvfb = XvfbServer::start(screenWidth, screenHeight);
        if (!xvfb) GTEST_SKIP() << "Xvfb is not available";
        painter = XPainter::open(xvfb->display());
        ASSERT_TRUE(painter);
        // The pointer goes to the far corner, away from both monitor centres that waitForPreview
        // samples.
        painter->movePointer(screenWidth - 1, screenHeight - 1);
        // The left half (x 0 to 959) is red and the right half (960 to 1919) is blue.
        painter->fill({0, 0, screenWidth / 2, screenHeight}, red);
        painter->fill({screenWidth / 2, 0, screenWidth / 2, screenHeight}, blue);
        // The left monitor, 1200 wide and primary, spans x 0 to 1199, so its centre x=600 is red.
        // The right monitor spans 1200 to 1919, so its centre x=1560 is blue. The monitor edge at
        // 1200 does not line up with the colour edge at 960.
        leftID = painter->declareMonitor("VELMORA-L", {0, 0, 1200, screenHeight}, true);
        rightID = painter->declareMonitor("VELMORA-R", {1200, 0, 720, screenHeight}, false);
        // An id of 0 means xrandr did not create the monitor, so the test skips rather than fails.
        if (leftID == 0 || rightID == 0) {
            GTEST_SKIP() << "xrandr could not declare the monitors";
        }
        painter->sync();

        // The same X11 source on the Xvfb display feeds both the broadcaster and
        // ScreenDisplayControl.
        auto env = ScreenBroadcaster::Environment::standard(mainLoop);
        X11DisplaySource::Options options;
        options.displayName = xvfb->display();
        auto source = std::make_shared<X11DisplaySource>(options);
        env.displaySource = source;
        broadcaster = std::make_unique<ScreenBroadcaster>(std::move(env));
        displays = std::make_unique<ScreenDisplayControl>(*broadcaster, source, *mainLoop);
        // The session is built and started on the main loop, the thread every later call to it
        // uses.
        run([&] {
            SessionEnvironment environment{*mainLoop, *store, IdSource::random(),
                                           PeerLinkFactory{}};
            environment.displays = displays.get();
            session = std::make_unique<TeacherViewModel>(std::move(environment));
            session->start();
        });
    }
    // The session is reset on its loop first, because it was built with a pointer to displays.
    void TearDown() override {
        if (session) run([&] { session.reset(); });
        displays.reset();
        broadcaster.reset();
    }

    template <class Fn>
    auto run(Fn fn) -> decltype(fn()) {
        return runOn(*mainLoop, std::move(fn));
    }
    /// Waits for a preview of this size whose centre has this colour.
    bool waitForPreview(int width, int height, std::uint32_t rgb) {
        const bool seen = waitUntil(
            [&] {
                return run([&] {
                    const auto image = session->previewImage();
                    if (!image || image->width != width || image->height != height) return false;
                    // Pixels take four bytes each. Channel 0 is compared with the low byte of rgb,
                    // so the check expects B, G, R order. For red 0xE02020 it wants 0x20, 0x20,
                    // 0xE0, each within 4.
                    const std::uint8_t* pixel = image->row(height / 2) + 4 * (width / 2);
                    // The scaler may move a channel by a step or two.
                    for (int channel = 0; channel < 3; ++channel) {
                        const int want = static_cast<int>((rgb >> (8 * channel)) & 0xFF);
                        if (std::abs(pixel[channel] - want) > 4) return false;
                    }
                    return true;
                });
            },
            20s);
        // On timeout, the test prints the display count, the permission, the preview size and the
        // centre pixel as one hex word, to show which of them went wrong.
        if (!seen) {
            run([&] {
                const auto image = session->previewImage();
                std::cerr << "displays " << session->availableDisplays().size() << ", permitted "
                          << session->hasScreenRecordingPermission() << ", preview "
                          << (image ? std::to_string(image->width) + "x" +
                                          std::to_string(image->height)
                                    : std::string("none"))
                          << " centre " << std::hex
                          << (image ? *reinterpret_cast<const std::uint32_t*>(
                                          image->row(image->height / 2) + 4 * (image->width / 2))
                                    : 0u)
                          << std::dec << "\n";
                return 0;
            });
        }
        return seen;
    }

    // SetUp installs this store as the shared Settings.
    std::shared_ptr<MemorySettingsStore> store = std::make_shared<MemorySettingsStore>();
    std::shared_ptr<SerialQueue> mainLoop = std::make_shared<SerialQueue>("test.displays.main");
    std::unique_ptr<XvfbServer> xvfb;
    std::unique_ptr<XPainter> painter;
    std::unique_ptr<ScreenBroadcaster> broadcaster;
    std::unique_ptr<ScreenDisplayControl> displays;
    std::unique_ptr<TeacherViewModel> session;
    std::uint32_t leftID = 0;
    std::uint32_t rightID = 0;
    DiagCapture diag{"displays"};
};

TEST_F(DisplayPreviewIntegrationTest, ThePreviewShowsTheChosenMonitorAt720PixelsWide) {
    // Xvfb's own whole-screen monitor may be listed besides the two.
    const auto indexOf = [&](std::uint32_t id) {
        return run([&] {
            for (const auto& display : session->availableDisplays())
                if (display.id == id) return display.index;
            return -1;
        });
    };
    ASSERT_TRUE(waitUntil([&] { return indexOf(rightID) >= 0; }));
    EXPECT_TRUE(run([&] { return session->hasScreenRecordingPermission(); }));
    // The primary monitor must come first, at index 0.
    EXPECT_EQ(indexOf(leftID), 0);  // the primary comes first
    // 1200 × 1080: 648 lines; the left monitor is red at its centre.
    EXPECT_TRUE(waitForPreview(720, 648, red));

    const int right = indexOf(rightID);
    // Selection goes by index, so the right monitor's id is first turned into its index.
    run([&] {
        session->selectDisplay(right);
        return 0;
    });
    // 720 × 1080, a portrait monitor: 1080 lines, above 720; blue.
    EXPECT_TRUE(waitForPreview(720, 1080, blue));
    // Choosing the display in the session must also switch the broadcaster to that monitor's id.
    EXPECT_EQ(broadcaster->selectedDisplayID(), rightID);
}

TEST_F(DisplayPreviewIntegrationTest, ALostServerTakesThePermissionAway) {
    // Waiting for the first preview ensures the permission was held before the server is killed.
    ASSERT_TRUE(waitForPreview(720, 648, red));
    xvfb->kill();
    // Asking for permission again after the server is gone must end with the permission withdrawn
    // and a log line that mentions DISPLAY.
    run([&] {
        session->requestScreenRecordingPermission();
        return 0;
    });
    EXPECT_TRUE(
        waitUntil([&] { return run([&] { return !session->hasScreenRecordingPermission(); }); }));
    EXPECT_TRUE(run([&] {
        for (const auto& line : session->log())
            if (line.find("DISPLAY") != std::string::npos) return true;
        return false;
    }));
}

}  // namespace
}  // namespace velmora::testing
