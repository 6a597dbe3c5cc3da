// Figures of the X11 screen source on a private Xvfb of each size:
//  - per-frame grab + cursor + NV12 conversion (+ scaling), p50 and p99, with the screen
//    changing all the time;
//  - CPU of the capture queue at 30 fps with full-screen motion, beside ffmpeg's x11grab
//    converting to yuv420p at the same size and rate in the same run (ratio);
//  - CPU of the capture queue on a static screen.
// Each phase runs a few seconds.

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "XPainter.h"
#include "XvfbServer.h"
#include "capture/FrameConverter.h"
#include "capture/X11Connection.h"
#include "capture/X11DisplaySource.h"
#include "platform/SerialQueue.h"
#include "support/ThreadCpu.h"

extern char** environ;

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int framesPerSecond = 30;
constexpr auto motionSeconds = 4s;
constexpr auto staticSeconds = 3s;
constexpr int timedFrames = 200;

/// Redraws the whole screen ~60 times a second from its own connection and thread.
class Mover {
  public:
    Mover(const std::string& display, int width, int height)
        : painter(testing::XPainter::open(display)), thread([this, width, height] {
            for (int i = 0; running; ++i) {
                std::uint32_t colour = (i % 2) ? 0x3060A0 : 0xA06030;
                painter->fill({0, 0, width, height}, colour);
                painter->fill({(i * 37) % (width - 300), (i * 23) % (height - 300), 300, 300},
                              0xFFFFFF);
                std::this_thread::sleep_for(16ms);
            }
        }) {}
    ~Mover() {
        running = false;
        thread.join();
    }

  private:
    std::unique_ptr<testing::XPainter> painter;
    std::atomic<bool> running{true};
    std::thread thread;
};

struct Percentiles {
    double p50 = 0;
    double p99 = 0;
};

struct PipelineFigures {
    Percentiles wall;  // what a frame waits, the server's copy included
    Percentiles cpu;   // this thread's own work
};

Percentiles percentiles(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    auto at = [&](double q) {
        return values[std::min(values.size() - 1, static_cast<std::size_t>(q * values.size()))];
    };
    return {at(0.50), at(0.99)};
}

// The per-frame work of the stream: pointer position, shared-memory grab, cursor blend and
// conversion into a frame of the output size.
PipelineFigures timePipeline(const std::string& display, int width, int height, int outWidth,
                             int outHeight) {
    auto opened = x11::Connection::open(display);
    if (!opened) return {};
    x11::Connection& connection = *opened.value();
    x11::Grabber grabber(connection, true);
    auto cursor = connection.cursor();
    VideoFrame frame;
    frame.allocate(outWidth, outHeight);
    ConversionScratch scratch;
    std::vector<double> wallMillis;
    std::vector<double> cpuMillis;
    for (int i = 0; i < timedFrames + 10; ++i) {
        auto start = Clock::now();
        double cpuStart = bench::threadCpuSeconds();
        xcb_connection_t* c = connection.get();
        x11::Reply<xcb_query_pointer_reply_t> pointer(
            xcb_query_pointer_reply(c, xcb_query_pointer(c, connection.root()), nullptr));
        auto pixels = grabber.grab({0, 0, width, height});
        if (!pixels) return {};
        if (cursor && pointer) {
            FrameConverter::compositeCursor(pixels.value(), cursor->image, pointer->root_x,
                                            pointer->root_y);
        }
        FrameConverter::toNV12(pixels.value(), frame, scratch);
        double cpu = (bench::threadCpuSeconds() - cpuStart) * 1000.0;
        auto elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (i >= 10) {  // the first frames set up the segment
            wallMillis.push_back(elapsed);
            cpuMillis.push_back(cpu);
        }
        std::this_thread::sleep_for(5ms);
    }
    if (!grabber.usesSharedMemory()) std::printf("  (warning: no shared memory)\n");
    return {percentiles(wallMillis), percentiles(cpuMillis)};
}

void printPipeline(const char* what, int width, int height, int outWidth, int outHeight,
                   const PipelineFigures& f) {
    std::printf(
        "    per frame %s %dx%d -> %dx%d: p50 %.2f ms, p99 %.2f ms "
        "(own CPU p50 %.2f ms, p99 %.2f ms)\n",
        what, width, height, outWidth, outHeight, f.wall.p50, f.wall.p99, f.cpu.p50, f.cpu.p99);
}

struct StreamFigures {
    double cpuPercent = 0;
    int frames = 0;
};

// Runs the real stream for `duration` and reads the CPU time of its queue thread.
StreamFigures runStream(X11DisplaySource& source, const CaptureDisplay& display,
                        std::chrono::seconds duration) {
    auto queue = std::make_shared<SerialQueue>("velmora.screen.capture");
    std::atomic<int> frames{0};
    DisplayStreamHandlers handlers;
    handlers.onFrame = [&frames](std::shared_ptr<VideoFrame>) { ++frames; };
    auto started = source.startCapture(
        CaptureFilter::wholeDisplay(display.id),
        CaptureConfiguration::make(display.width, display.height, framesPerSecond), queue,
        handlers);
    if (!started) return {};
    auto readCpu = [&queue] {
        std::promise<double> cpu;
        queue->post([&cpu] { cpu.set_value(bench::threadCpuSeconds()); });
        return cpu.get_future().get();
    };
    std::this_thread::sleep_for(300ms);  // past the first frame and the segment set-up
    int framesBefore = frames;
    double cpuBefore = readCpu();
    auto wallBefore = Clock::now();
    std::this_thread::sleep_for(duration);
    double cpuAfter = readCpu();
    double wall = std::chrono::duration<double>(Clock::now() - wallBefore).count();
    int counted = frames - framesBefore;
    started.value()->stop();
    queue->drain();
    return {100.0 * (cpuAfter - cpuBefore) / wall, counted};
}

// ffmpeg's X11 grabber at the same size and rate, converting every frame to yuv420p.
double runFfmpeg(const std::string& display, int width, int height, std::chrono::seconds duration) {
    std::string size = std::to_string(width) + "x" + std::to_string(height);
    std::vector<std::string> args = {"ffmpeg",
                                     "-nostdin",
                                     "-hide_banner",
                                     "-loglevel",
                                     "error",
                                     "-f",
                                     "x11grab",
                                     "-framerate",
                                     std::to_string(framesPerSecond),
                                     "-video_size",
                                     size,
                                     "-draw_mouse",
                                     "1",
                                     "-i",
                                     display + "+0,0",
                                     "-t",
                                     std::to_string(duration.count()),
                                     "-pix_fmt",
                                     "yuv420p",
                                     "-f",
                                     "null",
                                     "-"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    auto start = Clock::now();
    if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    double wall = std::chrono::duration<double>(Clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    return 100.0 * cpu / wall;
}

void benchSize(int width, int height, int scaledWidth, int scaledHeight) {
    auto server = testing::XvfbServer::start(width, height);
    if (!server) {
        std::printf("%dx%d: Xvfb did not start, skipped\n", width, height);
        return;
    }
    std::printf("== %dx%d (Xvfb %s)\n", width, height, server->display().c_str());
    X11DisplaySource source(X11DisplaySource::Options{server->display(), true});
    auto displays = source.displays();
    if (!displays || displays.value().empty()) return;
    CaptureDisplay display = displays.value().front();
    // The work of one frame, first with the server otherwise idle, then with another client
    // redrawing the whole screen 60 times a second (the grab then queues behind its fills).
    for (bool busy : {false, true}) {
        std::optional<Mover> mover;
        if (busy) mover.emplace(server->display(), width, height);
        std::printf("  %s:\n", busy ? "server busy redrawing the screen" : "server idle");
        printPipeline("grab+cursor+convert", width, height, width, height,
                      timePipeline(server->display(), width, height, width, height));
        printPipeline("grab+cursor+convert+scale", width, height, scaledWidth, scaledHeight,
                      timePipeline(server->display(), width, height, scaledWidth, scaledHeight));
    }
    {
        Mover mover(server->display(), width, height);
        StreamFigures motion = runStream(source, display, motionSeconds);
        double ffmpeg = runFfmpeg(server->display(), width, height, motionSeconds);
        std::printf(
            "  CPU at %d fps, full-screen motion: velmora %.1f %% (%d frames in %lld s), "
            "ffmpeg x11grab->yuv420p %.1f %%, ratio %.2f\n",
            framesPerSecond, motion.cpuPercent, motion.frames,
            static_cast<long long>(motionSeconds.count()), ffmpeg,
            ffmpeg > 0 ? motion.cpuPercent / ffmpeg : 0.0);
    }
    StreamFigures still = runStream(source, display, staticSeconds);
    std::printf("  CPU on a static screen: velmora %.2f %% (%d frames in %lld s)\n",
                still.cpuPercent, still.frames, static_cast<long long>(staticSeconds.count()));
}

}  // namespace
}  // namespace velmora

int main() {
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) > 0) {
        std::printf(
            "machine load average %.1f on %u cores (timings wait for the CPU under "
            "load; own CPU times do not)\n",
            load[0], std::thread::hardware_concurrency());
    }
    velmora::benchSize(1920, 1080, 1280, 720);
    velmora::benchSize(2560, 1440, 1920, 1080);
    return 0;
}
