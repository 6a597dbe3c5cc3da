// Real-time figures of H264Encoder on a screen-like clip, beside the ffmpeg command-line tool
// with libx264 at the same preset, zero-latency tuning and rates, in the same run.
//
//   velmora-bench-h264 [--seconds S] [--preset NAME] [--case WxH@FPS ...]
//   (VELMORA_BENCH_TRACE=1 also prints every paced latency)
//
// Per case: a paced run at the target frame rate (sustained fps, encode latency from
// submission to output p50/p99, encoder CPU per frame, output bit rate against the target)
// and a flat-out run of the same clip through ours and through ffmpeg (ratio ours / ffmpeg).
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ScreenLikeClip.h"
#include "capture/H264Encoder.h"
#include "ops/DiagLog.h"

namespace velmora::bench {
namespace {

using SteadyClock = std::chrono::steady_clock;

struct Case {
    int width;
    int height;
    int fps;
    int bitrate;
};

// The bit rates the capture rules give one unicast student at quality "high": 14 Mbit/s times
// the pixel factor, times 1.35 above 30 fps, at most 22 Mbit/s.
constexpr Case defaultCases[] = {
    {1920, 1080, 30, 14'000'000},
    {1920, 1080, 60, 18'900'000},
    {2560, 1440, 30, 22'000'000},
    {2560, 1440, 60, 22'000'000},
};
// Keyframe spacing the broadcaster uses for unicast.
constexpr double keyframeSeconds = 2.0;

double cpuSeconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// Encoder CPU = the process's CPU less the feeding thread's own.
struct CpuMeter {
    double process = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    double thread = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    double encoderSeconds() const {
        return (cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process) -
               (cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - thread);
    }
};

// Matches outputs to submissions (outputs arrive in submission order; the feeder never
// offers a frame the encoder would drop, so none is lost in between).
class Outputs {
  public:
    void submitted() {
        std::lock_guard lock(mutex);
        pending.push_back(SteadyClock::now());
    }
    void arrived(std::size_t bytes) {
        std::lock_guard lock(mutex);
        latenciesMs.push_back(
            std::chrono::duration<double, std::milli>(SteadyClock::now() - pending.front())
                .count());
        pending.pop_front();
        totalBytes += bytes;
        changed.notify_all();
    }
    std::size_t inFlight() {
        std::lock_guard lock(mutex);
        return pending.size();
    }
    bool waitBelow(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10),
                                [&] { return pending.size() < count; });
    }
    std::vector<double> latencies() {
        std::lock_guard lock(mutex);
        return latenciesMs;
    }
    std::uint64_t bytes() {
        std::lock_guard lock(mutex);
        return totalBytes;
    }

  private:
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<SteadyClock::time_point> pending;
    std::vector<double> latenciesMs;
    std::uint64_t totalBytes = 0;
};

struct RunResult {
    double wallSeconds = 0;
    double encoderCpuSeconds = 0;
    int encoded = 0;
    int dropped = 0;
    std::uint64_t bytes = 0;
    std::vector<double> latenciesMs;
    // Flat out: the scrolling part alone (the static period costs x264 little).
    double scrollWallSeconds = 0;
    double scrollCpuSeconds = 0;
};

// Paced: frames are offered at the clip's frame rate, and dropped as the encoder would drop
// them. Flat out: each frame is offered as soon as fewer than two are in flight.
RunResult runOurs(const ScreenLikeClip& clip, int bitrate, const std::string& preset, bool paced) {
    H264Encoder encoder("velmora.bench");
    encoder.setPresetOverride(preset);
    Outputs outputs;
    encoder.start(clip.width, clip.height, clip.fps, bitrate, keyframeSeconds,
                  [&](Bytes unit, bool, std::optional<Bytes>, std::optional<Bytes>) {
                      outputs.arrived(unit.size());
                  });
    RunResult result;
    const auto interval = std::chrono::duration<double>(1.0 / clip.fps);
    CpuMeter cpu;
    const auto begin = SteadyClock::now();
    for (std::size_t i = 0; i < clip.frames.size(); ++i) {
        if (paced) {
            std::this_thread::sleep_until(
                begin + std::chrono::duration_cast<SteadyClock::duration>(interval * i));
            if (outputs.inFlight() >= H264Encoder::maxInFlight) {
                ++result.dropped;
                continue;
            }
        } else {
            if (static_cast<int>(i) == clip.scrollingFrames) {
                outputs.waitBelow(1);
                result.scrollWallSeconds =
                    std::chrono::duration<double>(SteadyClock::now() - begin).count();
                result.scrollCpuSeconds = cpu.encoderSeconds();
            }
            outputs.waitBelow(H264Encoder::maxInFlight);
        }
        outputs.submitted();
        encoder.encode(clip.frames[i]);
    }
    outputs.waitBelow(1);
    result.wallSeconds = std::chrono::duration<double>(SteadyClock::now() - begin).count();
    result.encoderCpuSeconds = cpu.encoderSeconds();
    encoder.stop();
    result.latenciesMs = outputs.latencies();
    result.encoded = static_cast<int>(result.latenciesMs.size());
    result.bytes = outputs.bytes();
    return result;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

struct FfmpegResult {
    double rtime = 0;
    double cpuSeconds = 0;
    double videoKiB = 0;
};

void writeRawClip(const ScreenLikeClip& clip, const std::filesystem::path& path) {
    std::ofstream out(path, std::ios::binary);
    for (const auto& frame : clip.frames) {
        for (int y = 0; y < clip.height; ++y) {
            out.write(reinterpret_cast<const char*>(frame->dataY() + y * frame->strideY),
                      clip.width);
        }
        for (int y = 0; y < clip.height / 2; ++y) {
            out.write(reinterpret_cast<const char*>(frame->dataUV() + y * frame->strideUV),
                      clip.width);
        }
    }
}

// The same clip from memory-backed storage through ffmpeg + libx264 with our settings.
std::optional<FfmpegResult> runFfmpeg(const ScreenLikeClip& clip, int bitrate,
                                      const std::string& preset) {
    const auto dir = std::filesystem::exists("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                         : std::filesystem::temp_directory_path();
    const auto file = dir / ("velmora-h264-bench-" + std::to_string(::getpid()) + ".nv12");
    writeRawClip(clip, file);
    const long long limitBits = H264Encoder::dataRateLimitBytes(bitrate) * 8;
    const std::string command =
        "ffmpeg -hide_banner -nostdin -benchmark -f rawvideo -pix_fmt nv12 -video_size " +
        std::to_string(clip.width) + "x" + std::to_string(clip.height) + " -framerate " +
        std::to_string(clip.fps) + " -i " + file.string() + " -an -c:v libx264 -preset " + preset +
        " -tune zerolatency -profile:v high -bf 0 -sc_threshold 0 -b:v " + std::to_string(bitrate) +
        " -maxrate " + std::to_string(limitBits) + " -bufsize " + std::to_string(limitBits) +
        " -g " + std::to_string(H264Encoder::maxKeyFrameInterval(clip.fps, keyframeSeconds)) +
        " -color_primaries bt709 -color_trc bt709 -colorspace bt709 -f null - 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::optional<FfmpegResult> result;
    if (pipe) {
        FfmpegResult parsed;
        bool sawBench = false;
        char line[1024];
        while (std::fgets(line, sizeof line, pipe)) {
            double user = 0, sys = 0, real = 0, kib = 0;
            if (std::sscanf(line, "bench: utime=%lfs stime=%lfs rtime=%lfs", &user, &sys, &real) ==
                3) {
                parsed.cpuSeconds = user + sys;
                parsed.rtime = real;
                sawBench = true;
            }
            if (const char* video = std::strstr(line, "video:");
                video && std::sscanf(video, "video:%lfkB", &kib) == 1) {
                parsed.videoKiB = kib;
            }
        }
        if (::pclose(pipe) == 0 && sawBench) result = parsed;
    }
    std::filesystem::remove(file);
    return result;
}

void report(const Case& c, const std::string& preset, double seconds) {
    const ScreenLikeClip clip = ScreenLikeClip::make(c.width, c.height, c.fps, seconds);
    const double clipSeconds = clip.seconds();
    const int frames = static_cast<int>(clip.frames.size());
    std::printf("%dx%d @%d fps, preset %s, target %d kbit/s, clip %.1f s (%d frames)\n", c.width,
                c.height, c.fps, preset.c_str(), c.bitrate / 1000, clipSeconds, frames);

    const RunResult paced = runOurs(clip, c.bitrate, preset, true);
    const double kbit = static_cast<double>(paced.bytes) * 8 / 1000 / clipSeconds;
    // The first frame of a session (x264 warming up on a full IDR) is shown apart; the
    // percentiles are over the frames after it, keyframes included.
    const double firstMs = paced.latenciesMs.empty() ? 0 : paced.latenciesMs.front();
    const std::vector<double> steady(
        paced.latenciesMs.begin() + (paced.latenciesMs.empty() ? 0 : 1), paced.latenciesMs.end());
    std::printf(
        "  paced:    sustained %.1f fps (%d dropped), latency p50 %.1f ms p99 %.1f ms, first frame "
        "%.1f ms (frame interval %.1f ms), CPU %.1f ms/frame (%.2f cores), %.0f kbit/s = %.2f of "
        "target\n",
        paced.encoded / clipSeconds, paced.dropped, percentile(steady, 0.5),
        percentile(steady, 0.99), firstMs, 1000.0 / c.fps,
        1000 * paced.encoderCpuSeconds / std::max(paced.encoded, 1),
        paced.encoderCpuSeconds / paced.wallSeconds, kbit, kbit * 1000 / c.bitrate);
    if (std::getenv("VELMORA_BENCH_TRACE")) {  // every latency, in order
        for (double l : paced.latenciesMs) std::printf("%.1f ", l);
        std::printf("\n");
    }
    const RunResult flat = runOurs(clip, c.bitrate, preset, false);
    const double oursFps = flat.encoded / flat.wallSeconds;
    std::printf(
        "  flat out: ours %.1f fps, CPU %.1f ms/frame, %.0f kbit/s; scrolling part alone "
        "%.1f fps, CPU %.1f ms/frame\n",
        oursFps, 1000 * flat.encoderCpuSeconds / std::max(flat.encoded, 1),
        static_cast<double>(flat.bytes) * 8 / 1000 / clipSeconds,
        clip.scrollingFrames / flat.scrollWallSeconds,
        1000 * flat.scrollCpuSeconds / clip.scrollingFrames);
    if (auto ff = runFfmpeg(clip, c.bitrate, preset)) {
        const double ffFps = frames / ff->rtime;
        std::printf("  flat out: ffmpeg %.1f fps, CPU %.1f ms/frame, %.0f kbit/s\n", ffFps,
                    1000 * ff->cpuSeconds / frames, ff->videoKiB * 1024 * 8 / 1000 / clipSeconds);
        std::printf(
            "  ratio (ours / ffmpeg): throughput %.2f, CPU per frame %.2f\n", oursFps / ffFps,
            (flat.encoderCpuSeconds / std::max(flat.encoded, 1)) / (ff->cpuSeconds / frames));
    } else {
        std::printf("  ffmpeg: not run (ffmpeg with libx264 missing or failed)\n");
    }
    std::fflush(stdout);
}

}  // namespace
}  // namespace velmora::bench

int main(int argc, char** argv) {
    using namespace velmora;
    using namespace velmora::bench;
    double seconds = 2.5;
    std::string preset;
    std::vector<Case> cases;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (arg == "--preset" && i + 1 < argc) {
            preset = argv[++i];
        } else if (arg == "--case" && i + 1 < argc) {
            Case c{};
            if (std::sscanf(argv[++i], "%dx%d@%d", &c.width, &c.height, &c.fps) != 3) return 2;
            const double pixels = std::clamp(c.width * c.height / 2'073'600.0, 0.4, 2.4);
            c.bitrate = std::min(22'000'000,
                                 static_cast<int>(14'000'000 * pixels * (c.fps > 30 ? 1.35 : 1.0)));
            cases.push_back(c);
        } else {
            std::fprintf(stderr, "usage: %s [--seconds S] [--preset NAME] [--case WxH@FPS ...]\n",
                         argv[0]);
            return 2;
        }
    }
    if (cases.empty()) cases.assign(std::begin(defaultCases), std::end(defaultCases));
    // The encoder's start and bit-rate lines go to a scratch log, not the user's.
    DiagLog::setDirectoryForTesting(std::filesystem::temp_directory_path() / "velmora-bench-log");
    for (const Case& c : cases) {
        report(c, preset.empty() ? H264Encoder::presetFor(c.width, c.height, c.fps) : preset,
               seconds);
    }
    return 0;
}
