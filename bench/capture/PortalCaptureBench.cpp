// The portal screen source beside the X11 one at 1080p30 with full-screen motion:
//  - our CPU per delivered frame and in % of a core: for the portal the whole process (the
//    PipeWire thread's copy and the capture queue's conversion; the picture is made in
//    another process), for X11 the capture queue (grab, cursor, conversion);
//  - picture-to-frame latency p50/p95/p99: each picture carries the monotonic time it was
//    made in its top row (48 blocks, one bit each), read back from the delivered frame.
// The Wayland desktop is the headless one of the tests; its pictures come from the test
// ScreenCast back end at 30 fps (VELMORA_TEST_SCREENCAST_SYNTHETIC_FPS), so this measures the
// portal source's own work, not a compositor's. VELMORA_BENCH_SECONDS sets each run (10).

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "XPainter.h"
#include "XvfbServer.h"
#include "capture/PortalDisplaySource.h"
#include "capture/X11DisplaySource.h"
#include "integration/capture/WaylandStack.h"
#include "platform/SerialQueue.h"
#include "platform/Settings.h"
#include "support/ThreadCpu.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int width = 1920;
constexpr int height = 1080;
constexpr int framesPerSecond = 30;
constexpr int stampBits = 48;
constexpr int stampBlock = 16;

std::chrono::seconds runLength() {
    const char* text = std::getenv("VELMORA_BENCH_SECONDS");
    const int value = text ? std::atoi(text) : 0;
    return std::chrono::seconds(value > 0 ? value : 10);
}

double nowMicros() {
    return static_cast<double>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
            .count());
}

double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

/// The time stamp in the frame's block row `row`, microseconds of the monotonic clock.
std::uint64_t stampOf(const VideoFrame& frame, int row) {
    std::uint64_t micros = 0;
    const std::size_t y = static_cast<std::size_t>(row * stampBlock + stampBlock / 2);
    for (int bit = 0; bit < stampBits; ++bit) {
        const std::uint8_t luma =
            frame.dataY()[y * frame.strideY + bit * stampBlock + stampBlock / 2];
        micros = (micros << 1) | (luma > 128 ? 1 : 0);
    }
    return micros;
}

struct Figures {
    int frames = 0;
    double cpuSeconds = 0;
    double wallSeconds = 0;
    std::vector<double> latencyMillis;
};

/// Counts frames and their latency while a capture runs. With `twoStamps` the picture
/// carries its stamp in two rows, drawn one after the other; a grab between the two (an X
/// server is read while another client draws) gives two different stamps and no latency.
struct Meter {
    bool twoStamps = false;
    std::mutex mutex;
    bool counting = false;
    Figures figures;

    DisplayStreamHandlers handlers() {
        DisplayStreamHandlers h;
        h.onFrame = [this](std::shared_ptr<VideoFrame> frame) {
            const std::uint64_t stamp = stampOf(*frame, 0);
            const bool whole = !twoStamps || stampOf(*frame, 1) == stamp;
            const double latency = (nowMicros() - static_cast<double>(stamp)) / 1000.0;
            std::lock_guard lock(mutex);
            if (!counting) return;
            ++figures.frames;
            if (whole && latency >= 0 && latency < 10'000) figures.latencyMillis.push_back(latency);
        };
        h.onError = [](const CaptureError& e) {
            std::printf("  capture failed: %s\n", e.description.c_str());
        };
        return h;
    }
};

/// Runs a capture of `display` for the run length; `cpu` reads the CPU seconds to charge.
Figures measure(DisplaySource& source, std::uint32_t display, bool twoStamps,
                const std::function<double(SerialQueue&)>& cpu) {
    auto queue = std::make_shared<SerialQueue>("velmora.screen.capture");
    Meter meter;
    meter.twoStamps = twoStamps;
    auto stream = source.startCapture(CaptureFilter::wholeDisplay(display),
                                      CaptureConfiguration::make(width, height, framesPerSecond),
                                      queue, meter.handlers());
    if (!stream) {
        std::printf("  capture did not start: %s\n", stream.error().description.c_str());
        return {};
    }
    std::this_thread::sleep_for(1s);
    {
        std::lock_guard lock(meter.mutex);
        meter.counting = true;
    }
    const double cpuBefore = cpu(*queue);
    const auto wallBefore = Clock::now();
    std::this_thread::sleep_for(runLength());
    const double cpuAfter = cpu(*queue);
    Figures result;
    {
        std::lock_guard lock(meter.mutex);
        meter.counting = false;
        result = meter.figures;
    }
    result.cpuSeconds = cpuAfter - cpuBefore;
    result.wallSeconds = std::chrono::duration<double>(Clock::now() - wallBefore).count();
    stream.value()->stop();
    queue->drain();
    return result;
}

double percentile(std::vector<double> values, double q) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(q * values.size()))];
}

void print(const char* what, const Figures& f) {
    const double perFrame = f.frames > 0 ? 1000.0 * f.cpuSeconds / f.frames : 0;
    std::printf(
        "  %-7s %d frames in %.1f s (%.1f fps): CPU %.2f ms per frame, %.1f %% of a core; "
        "picture-to-frame latency p50 %.1f ms, p95 %.1f ms, p99 %.1f ms (%zu frames)\n",
        what, f.frames, f.wallSeconds, f.frames / std::max(f.wallSeconds, 1e-9), perFrame,
        100.0 * f.cpuSeconds / std::max(f.wallSeconds, 1e-9), percentile(f.latencyMillis, 0.50),
        percentile(f.latencyMillis, 0.95), percentile(f.latencyMillis, 0.99),
        f.latencyMillis.size());
}

Figures benchPortal() {
    ::unsetenv("VELMORA_WAYLAND_STACK_DIR");  // a desktop of its own, with made-up pictures
    ::setenv("VELMORA_TEST_SCREENCAST_SYNTHETIC_FPS", std::to_string(framesPerSecond).c_str(), 1);
    std::string why;
    auto stack = testing::WaylandStack::start(why);
    if (!stack) {
        std::printf("  portal: skipped: %s\n", why.c_str());
        return {};
    }
    if (!stack->castsThroughTestBackend()) {
        std::printf(
            "  portal: skipped: this desktop casts through xdg-desktop-portal-wlr, "
            "which sends no made-up pictures\n");
        return {};
    }
    PortalDisplaySource::Options options;
    options.busAddress = stack->busAddress();
    options.settings = std::make_shared<MemorySettingsStore>();
    PortalDisplaySource source(options);
    if (auto granted = source.requestPermission(); !granted) {
        std::printf("  portal: no grant: %s\n", granted.error().description.c_str());
        return {};
    }
    return measure(source, 1, false, [](SerialQueue&) { return processCpuSeconds(); });
}

/// Redraws the whole X screen 30 times a second with the time stamp in its top row.
void drawX11(testing::XPainter& painter, std::atomic<bool>& running) {
    auto next = Clock::now();
    for (int i = 0; running; ++i) {
        next += std::chrono::microseconds(1'000'000 / framesPerSecond);
        std::this_thread::sleep_until(next);
        // The stamp rows are only ever drawn by the stamp, so a torn one shows as two stamps.
        painter.fill({0, 2 * stampBlock, width, height - 2 * stampBlock},
                     (i % 2) ? 0x606060 : 0xA0A0A0);
        painter.fill({(i * 37) % (width - 300), 48 + (i * 23) % (height - 348), 300, 300},
                     0xFFFFFF);
        const auto micros = static_cast<std::uint64_t>(nowMicros());
        for (int row = 0; row < 2; ++row) {
            for (int bit = 0; bit < stampBits; ++bit) {
                painter.fill({bit * stampBlock, row * stampBlock, stampBlock, stampBlock},
                             ((micros >> (stampBits - 1 - bit)) & 1) ? 0xFFFFFF : 0x000000);
            }
        }
        painter.sync();
    }
}

Figures benchX11() {
    auto server = testing::XvfbServer::start(width, height);
    if (!server) {
        std::printf("  X11: skipped: Xvfb did not start\n");
        return {};
    }
    auto painter = testing::XPainter::open(server->display());
    if (!painter) return {};
    painter->movePointer(width - 1, height - 1);
    X11DisplaySource source(X11DisplaySource::Options{server->display(), true});
    auto displays = source.displays();
    if (!displays || displays.value().empty()) return {};
    std::atomic<bool> running{true};
    std::thread drawer(drawX11, std::ref(*painter), std::ref(running));
    // All of the X11 source's work runs on the capture queue.
    Figures figures = measure(source, displays.value().front().id, true, [](SerialQueue& queue) {
        std::promise<double> cpu;
        queue.post([&cpu] { cpu.set_value(bench::threadCpuSeconds()); });
        return cpu.get_future().get();
    });
    running = false;
    drawer.join();
    return figures;
}

}  // namespace
}  // namespace velmora

int main() {
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) > 0) {
        std::printf("machine load average %.1f on %u cores\n", load[0],
                    std::thread::hardware_concurrency());
    }
    std::printf("== %dx%d at %d fps, full-screen motion\n", velmora::width, velmora::height,
                velmora::framesPerSecond);
    const velmora::Figures x11 = velmora::benchX11();
    velmora::print("X11", x11);
    const velmora::Figures portal = velmora::benchPortal();
    velmora::print("portal", portal);
    if (x11.frames > 0 && portal.frames > 0) {
        std::printf("  portal / X11 CPU per frame: %.2f\n",
                    (portal.cpuSeconds / portal.frames) / (x11.cpuSeconds / x11.frames));
    }
    return 0;
}
