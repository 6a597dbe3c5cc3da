// Figures of the whole screen broadcaster on a private Xvfb of each size, with the
// screen-like clip drawn into the server at 30 fps and a tone playing into the PulseAudio
// server (PULSE_SERVER):
//  - capture-to-onFrame latency p50/p95/p99 of the primary stream, frames dropped at the
//    encoder, CPU of the broadcaster as % of one core (the process minus the drawing and the
//    playing threads), at 1080p30 and 1440p30;
//  - the extra CPU of the 720p secondary stream at 1080p30;
//  - the baseline a Linux user would run instead: ffmpeg capturing the same screen and the
//    PulseAudio monitor, libx264 at the same preset and tune and rate, AAC, into a null
//    muxer; and the CPU ratio.
// VELMORA_BENCH_SECONDS shortens the measured phases (default 60; the secondary and ffmpeg
// phases run half as long).

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ScreenLikeClip.h"
#include "XvfbServer.h"
#include "capture/FrameConverter.h"
#include "capture/H264Encoder.h"
#include "capture/ScreenBroadcaster.h"
#include "capture/X11DisplaySource.h"
#include "integration/sound/PulseTestSupport.h"
#include "platform/Clock.h"
#include "platform/SerialQueue.h"
#include "support/ThreadCpu.h"

// Declared here so posix_spawnp can hand ffmpeg this process's whole environment, PULSE_SERVER
// included, which is what its pulse input connects through.
extern char** environ;

namespace velmora {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr int framesPerSecond = 30;
// The same count goes to the broadcaster's start and to computeTargetBitrate, so ffmpeg is given
// the bitrate the broadcaster targets.
constexpr int peers = 3;  // unicast, quality high: the full picture at 30 fps
// Run before each measured phase, so start-up work and the first frames stay out of the latency
// and CPU figures.
constexpr auto warmUp = 3s;

double seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6;
}

// User plus system time of every thread in the process; the broadcaster's figure is this minus the
// painter's and the tone player's own threads.
double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

/// A thread of its own that does something and counts its own CPU time, so it can be taken
/// out of the process's figure.
class MeasuredThread {
  public:
    // The loop checks `running` only between steps, and the CPU figure is refreshed after each
    // step, so it lags the thread's real use by at most one step.
    template <typename Step>
    explicit MeasuredThread(Step step)
        : thread([this, step]() mutable {
            while (running) {
                step();
                cpu = bench::threadCpuSeconds();
            }
        }) {}
    // Waits for the step in progress to return, so a step that never returns would hang
    // destruction.
    ~MeasuredThread() {
        running = false;
        thread.join();
    }
    double cpuSeconds() const { return cpu.load(); }

  private:
    std::atomic<bool> running{true};
    std::atomic<double> cpu{0};
    // Declared after `running` and `cpu` so both exist before the thread, started in the
    // initializer, first reads them.
    std::thread thread;
};

/// Draws the clip into the root window at 30 fps, from its own connection.
class ClipPainter {
  public:
    // Every clip frame is converted to BGRA here, before the drawing thread starts, so that thread
    // only sends pictures and its CPU holds no conversion.
    ClipPainter(const std::string& display, int width, int height)
        : connection(xcb_connect(display.c_str(), nullptr)), width(width), height(height) {
        screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
        gc = xcb_generate_id(connection);
        xcb_create_gc(connection, gc, screen->root, 0, nullptr);
        const auto clip = bench::ScreenLikeClip::make(width, height, framesPerSecond, 2.0);
        for (const auto& frame : clip.frames) pictures.push_back(FrameConverter::toBgra(*frame));
        // Rows per PutImage request, within the server's request size.
        const std::size_t maxBytes = xcb_get_maximum_request_length(connection) * 4u - 64;
        // The request length is in 4-byte units; with 65535 units, (262140 − 64) / 7680 gives 34
        // rows per request at 1920 wide, and never fewer than one row.
        rowsPerRequest = std::max<int>(1, static_cast<int>(maxBytes / (4u * width)));
        // Created last because the thread starts drawing at once and needs the pictures and
        // `rowsPerRequest` already in place.
        thread = std::make_unique<MeasuredThread>([this] { drawNext(); });
    }
    ~ClipPainter() {
        // The drawing thread is stopped before the connection it uses is closed.
        thread.reset();
        xcb_disconnect(connection);
    }
    double cpuSeconds() const { return thread->cpuSeconds(); }

  private:
    // Cycles through the clip by `index` modulo its size, sending the picture in strips of
    // `rowsPerRequest` rows.
    void drawNext() {
        const BgraImage& picture = pictures[index++ % pictures.size()];
        for (int y = 0; y < height; y += rowsPerRequest) {
            const int rows = std::min(rowsPerRequest, height - y);
            // Each strip starts at row y of the BGRA picture, depth 24 with no left padding, and
            // is `stride × rows` bytes long.
            xcb_put_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, gc,
                          static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(rows), 0,
                          static_cast<std::int16_t>(y), 0, 24,
                          static_cast<std::uint32_t>(picture.stride * rows), picture.row(y));
        }
        syncServer();
        // Deadlines advance by 33,333 µs from the last one rather than from now, so a late frame
        // is followed by one with no wait and the mean rate stays at 30 fps.
        next += std::chrono::microseconds(1'000'000 / framesPerSecond);
        std::this_thread::sleep_until(next);
    }
    // Waits until the server has drawn the picture, as a real application's frame ends.
    void syncServer() {
        // The GetInputFocus round trip comes back only after the server has handled every earlier
        // PutImage; the reply itself is only freed.
        std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    }

    xcb_connection_t* connection;
    xcb_screen_t* screen = nullptr;
    std::uint32_t gc = 0;
    const int width;
    const int height;
    int rowsPerRequest = 1;
    std::vector<BgraImage> pictures;
    std::size_t index = 0;
    // The first deadline is one frame period after the painter is built.
    SteadyClock::time_point next = SteadyClock::now();
    std::unique_ptr<MeasuredThread> thread;
};

/// Plays a changing two-tone signal into the default sink.
class TonePlayer {
  public:
    // Each step picks 330 + 110 × (step mod 4) Hz, giving 330, 440, 550 and 660 in turn; while the
    // player is closed or play fails, the thread sleeps 200 ms instead of spinning.
    explicit TonePlayer(const std::string& server)
        : player(server, "@DEFAULT_SINK@"), thread([this] {
            if (!player.isOpen() || !player.play(0.2, 330 + 110 * (step++ % 4), 0.3))
                std::this_thread::sleep_for(200ms);
        }) {}
    double cpuSeconds() const { return thread.cpuSeconds(); }

  private:
    // `player` and `step` are declared before `thread` so they are constructed before the thread's
    // first step uses them.
    test::PulsePlayer player;
    int step = 0;
    MeasuredThread thread;
};

// `frames` counts latency samples, not every delivered frame; `dropped` and `secondaryFrames`
// cover only the measured window.
struct Figures {
    double p50 = 0, p95 = 0, p99 = 0;  // milliseconds
    std::size_t frames = 0;
    std::uint64_t dropped = 0;
    double cpuPercent = 0;
    std::uint64_t secondaryFrames = 0;
};

// Expects `sorted` in ascending order and takes index floor(q × n), clamped to the last element:
// with 900 samples, p50 is element 450 and p99 element 891; an empty list gives 0.
double percentile(std::vector<double>& sorted, double q) {
    if (sorted.empty()) return 0;
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * sorted.size()))];
}

// Each call builds a fresh broadcaster on its own X11 source for `display`, so phases share no
// encoder state.
Figures measureBroadcaster(const std::string& display, bool secondary,
                           std::chrono::seconds duration, const ClipPainter& painter,
                           const TonePlayer& tone) {
    auto mainLoop = std::make_shared<SerialQueue>("velmora.bench.main");
    auto env = ScreenBroadcaster::Environment::standard(mainLoop);
    X11DisplaySource::Options options;
    options.displayName = display;
    env.displaySource = std::make_shared<X11DisplaySource>(options);
    ScreenBroadcaster broadcaster(std::move(env));
    std::mutex mutex;
    std::vector<double> latencies;
    std::uint64_t secondaryFrames = 0;
    std::atomic<bool> measuring{false};
    // Frames arriving during warm-up, or with no capture time, add nothing; the capture time is
    // monotonic microseconds, so the difference divided by 1000 is milliseconds.
    broadcaster.setOnFrameTiming([&](StreamTier tier, std::optional<std::uint64_t> captured) {
        if (!measuring) return;
        std::lock_guard lock(mutex);
        if (tier == StreamTier::secondary) ++secondaryFrames;
        if (tier != StreamTier::primary || !captured) return;
        latencies.push_back((Clock::monotonicMicros() - *captured) / 1000.0);
    });
    // Output is thrown away: only the timing callback matters here.
    broadcaster.setOnFrame([](const Bytes&) {});
    broadcaster.setOnSoundCastPacket([](Bytes) {});
    broadcaster.setQuality(BroadcastQuality::high);
    // The start callbacks fulfil the promise, an empty string on success or the failure message,
    // and the calling thread blocks until one of them runs.
    std::promise<std::string> started;
    broadcaster.start(
        peers, false, [&] { started.set_value(""); },
        [&](const std::string& message) { started.set_value(message); });
    const std::string failure = started.get_future().get();
    if (!failure.empty()) {
        std::printf("  start failed: %s\n", failure.c_str());
        return {};
    }
    // Simulcast is turned on before the warm-up, so the secondary stream is already settled when
    // measuring begins.
    if (secondary) broadcaster.setSimulcast(true, true);
    std::this_thread::sleep_for(warmUp);

    const auto countsBefore = broadcaster.encoderCounts(StreamTier::primary);
    // The helper threads' CPU is subtracted at both ends, so the difference leaves out the
    // painter's and the tone player's work in the window.
    const double cpuBefore = processCpuSeconds() - painter.cpuSeconds() - tone.cpuSeconds();
    const auto wallBefore = SteadyClock::now();
    measuring = true;
    std::this_thread::sleep_for(duration);
    measuring = false;
    const double wall = std::chrono::duration<double>(SteadyClock::now() - wallBefore).count();
    const double cpu = processCpuSeconds() - painter.cpuSeconds() - tone.cpuSeconds() - cpuBefore;
    const auto countsAfter = broadcaster.encoderCounts(StreamTier::primary);
    // Stopped before the results are read; the lock still guards against a callback running late.
    broadcaster.stop();

    std::lock_guard lock(mutex);
    std::sort(latencies.begin(), latencies.end());
    Figures f;
    f.p50 = percentile(latencies, 0.50);
    f.p95 = percentile(latencies, 0.95);
    f.p99 = percentile(latencies, 0.99);
    f.frames = latencies.size();
    f.dropped = countsAfter.dropped - countsBefore.dropped;
    // For example, 45 CPU seconds over 60 wall seconds gives 75 % of one core.
    f.cpuPercent = 100.0 * cpu / wall;
    f.secondaryFrames = secondaryFrames;
    return f;
}

// ffmpeg capturing the same screen and the PulseAudio monitor, libx264 and AAC, to null.
double runFfmpeg(const std::string& display, int width, int height, int bitrate,
                 std::chrono::seconds duration) {
    // The same preset the broadcaster's H.264 encoder picks for this size and rate, so both sides
    // encode at equal effort.
    const std::string preset = H264Encoder::presetFor(width, height, framesPerSecond);
    // The peak rate and buffer are 8/5 of the bitrate, so 5,000,000 b/s gives 8,000,000; -t ends
    // the run after `duration`.
    std::vector<std::string> args = {"ffmpeg",
                                     "-nostdin",
                                     "-hide_banner",
                                     "-loglevel",
                                     "fatal",
                                     "-f",
                                     "x11grab",
                                     "-framerate",
                                     std::to_string(framesPerSecond),
                                     "-video_size",
                                     std::to_string(width) + "x" + std::to_string(height),
                                     "-draw_mouse",
                                     "1",
                                     "-i",
                                     display + "+0,0",
                                     "-f",
                                     "pulse",
                                     "-i",
                                     "@DEFAULT_MONITOR@",
                                     "-t",
                                     std::to_string(duration.count()),
                                     "-c:v",
                                     "libx264",
                                     "-preset",
                                     preset,
                                     "-tune",
                                     "zerolatency",
                                     "-bf",
                                     "0",
                                     "-b:v",
                                     std::to_string(bitrate),
                                     "-maxrate",
                                     std::to_string(bitrate * 8 / 5),
                                     "-bufsize",
                                     std::to_string(bitrate * 8 / 5),
                                     "-pix_fmt",
                                     "nv12",
                                     "-c:a",
                                     "aac",
                                     "-b:a",
                                     "128k",
                                     "-f",
                                     "null",
                                     "-"};
    // These pointers point into the strings in `args`, which must stay alive until the spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const auto start = SteadyClock::now();
    // posix_spawnp searches PATH for ffmpeg; a spawn failure reports -1, as a failed run does.
    if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    rusage usage{};
    // wait4 returns the child's own resource use, and the wall time runs from before the spawn to
    // its exit, ffmpeg's start-up included.
    wait4(pid, &status, 0, &usage);
    const double wall = std::chrono::duration<double>(SteadyClock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return 100.0 * (seconds(usage.ru_utime) + seconds(usage.ru_stime)) / wall;
}

// One Xvfb per size. The painter and tone run through every phase, so ffmpeg captures the same
// moving screen and the same sound as the broadcaster.
void benchSize(int width, int height, bool withSecondary, std::chrono::seconds duration,
               const std::string& pulseServer) {
    auto server = testing::XvfbServer::start(width, height);
    if (!server) {
        std::printf("%dx%d: Xvfb did not start, skipped\n", width, height);
        return;
    }
    // Declared after the server, so the painter and player are destroyed before the X server they
    // draw into.
    ClipPainter painter(server->display(), width, height);
    TonePlayer tone(pulseServer);
    std::printf("%dx%d @%d fps, %lld s, screen-like clip drawn, tone playing\n", width, height,
                framesPerSecond, static_cast<long long>(duration.count()));
    const Figures primary = measureBroadcaster(server->display(), false, duration, painter, tone);
    std::printf(
        "  broadcaster: capture->onFrame p50 %.1f ms, p95 %.1f ms, p99 %.1f ms over %zu frames; "
        "encoder drops %llu; CPU %.1f %% of a core\n",
        primary.p50, primary.p95, primary.p99, primary.frames,
        static_cast<unsigned long long>(primary.dropped), primary.cpuPercent);
    if (withSecondary) {
        // Half the configured length, but at least 5 s: 60 gives 30, and 6 gives 5.
        const auto half = std::chrono::seconds(std::max<long long>(duration.count() / 2, 5));
        const Figures both = measureBroadcaster(server->display(), true, half, painter, tone);
        std::printf(
            "  with the 720p secondary stream (%lld s): CPU %.1f %% (+%.1f %%, %.0f %% of the "
            "primary's), %llu secondary frames, primary p95 %.1f ms, drops %llu\n",
            static_cast<long long>(half.count()), both.cpuPercent,
            both.cpuPercent - primary.cpuPercent,
            primary.cpuPercent > 0
                ? 100.0 * (both.cpuPercent - primary.cpuPercent) / primary.cpuPercent
                : 0.0,
            static_cast<unsigned long long>(both.secondaryFrames), both.p95,
            static_cast<unsigned long long>(both.dropped));
    }
    // The primary stream's own target at high quality for `peers` peers, used as ffmpeg's bitrate.
    const int bitrate = ScreenBroadcaster::computeTargetBitrate(
        width, height, framesPerSecond, BroadcastQuality::high, peers, false);
    const auto half = std::chrono::seconds(std::max<long long>(duration.count() / 2, 5));
    const double ffmpeg = runFfmpeg(server->display(), width, height, bitrate, half);
    if (ffmpeg < 0) {
        std::printf("  baseline ffmpeg x11grab+pulse -> libx264/aac: failed to run\n");
        return;
    }
    std::printf(
        "  baseline ffmpeg x11grab+pulse -> libx264 %s zerolatency %d kbps + aac (%lld s): CPU "
        "%.1f %%; ratio broadcaster/ffmpeg %.2f\n",
        H264Encoder::presetFor(width, height, framesPerSecond), bitrate / 1000,
        static_cast<long long>(half.count()), ffmpeg, primary.cpuPercent / ffmpeg);
}

}  // namespace
}  // namespace velmora

int main() {
    const char* configured = std::getenv("VELMORA_BENCH_SECONDS");
    // atoi turns text that isn't a number into 0, which gives measured primary phases of zero
    // seconds, while the secondary and ffmpeg phases keep their 5 s floor.
    const auto duration = std::chrono::seconds(configured ? std::atoi(configured) : 60);
    const char* pulse = std::getenv("PULSE_SERVER");
    // Both the tone and ffmpeg's monitor input need this server, so the bench exits with status 1
    // without it.
    if (!pulse || !velmora::test::pulseReachable(pulse)) {
        std::printf("PULSE_SERVER is not set or not reachable; start the test services first\n");
        return 1;
    }
    // The secondary 720p phase runs only at 1080p; at 1440p only the primary stream and ffmpeg are
    // measured.
    velmora::benchSize(1920, 1080, true, duration, pulse);
    velmora::benchSize(2560, 1440, false, duration, pulse);
    return 0;
}
