// Real-time figures of H264Encoder on a screen-like clip, beside the ffmpeg command-line tool
// with libx264 at the same preset, zero-latency tuning and rates, in the same run.
//
//   velmora-bench-h264 [--seconds S] [--paced-seconds S] [--preset NAME] [--case WxH@FPS ...]
//   (VELMORA_BENCH_TRACE=1 also prints every paced latency, keyframes marked with K)
//
// Per case: a paced run at the target frame rate (sustained fps, encode latency from
// submission to output p50/p99, encoder CPU per frame, output bit rate against the target),
// long enough for several keyframes, with keyframes and delta frames shown apart; and a
// flat-out run of the clip through ours and through ffmpeg (ratio ours / ffmpeg), whose
// output is decoded and compared with the source (PSNR and SSIM of luma).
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
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ScreenLikeClip.h"
#include "capture/H264Encoder.h"
#include "ops/DiagLog.h"
#include "support/AvDecoder.h"
#include "support/LoadAverage.h"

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

// CPU milliseconds of each thread of this process, by thread id, from the scheduler's own
// accounting: which of the encoder's threads carried a frame.
std::map<int, double> threadCpuMs() {
    std::map<int, double> cpu;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(entry.path() / "schedstat");
        unsigned long long nanoseconds = 0;
        if (in >> nanoseconds) cpu[std::atoi(entry.path().filename().c_str())] = nanoseconds / 1e6;
    }
    return cpu;
}

// One encoded frame as the bench saw it.
struct FrameRecord {
    double latencyMs = 0;  // submission to output
    double cpuMs = 0;      // process CPU since the previous output: x264 encodes one frame at
                           // a time, and the feeding thread mostly sleeps
    // The frame's longest chain of CPU work: the encoding thread's own share plus the busiest
    // of x264's slice threads, which run side by side. About what the frame would take on an
    // otherwise idle machine, less the threads' hand-offs.
    double pathMs = 0;
    bool keyframe = false;
    std::size_t bytes = 0;
};

// Matches outputs to submissions (outputs arrive in submission order; the feeder never
// offers a frame the encoder would drop, so none is lost in between).
class Outputs {
  public:
    explicit Outputs(bool keepUnits) : keep(keepUnits), feeder(::gettid()) {}

    void submitted() {
        std::lock_guard lock(mutex);
        pending.push_back(SteadyClock::now());
    }
    void arrived(Bytes unit, bool keyframe, std::optional<Bytes> sps, std::optional<Bytes> pps) {
        const auto now = SteadyClock::now();
        const double cpu = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        auto threads = threadCpuMs();
        std::lock_guard lock(mutex);
        FrameRecord record;
        record.latencyMs = std::chrono::duration<double, std::milli>(now - pending.front()).count();
        record.cpuMs = 1000 * (cpu - lastCpu);
        double own = 0, busiestSlice = 0;
        for (const auto& [tid, ms] : threads) {
            const auto before = lastThreadCpu.find(tid);
            const double used = ms - (before == lastThreadCpu.end() ? 0 : before->second);
            if (tid == ::gettid())
                own = used;
            else if (tid != feeder)
                busiestSlice = std::max(busiestSlice, used);
        }
        record.pathMs = own + busiestSlice;
        lastThreadCpu = std::move(threads);
        record.keyframe = keyframe;
        record.bytes = unit.size();
        lastCpu = cpu;
        records.push_back(record);
        pending.pop_front();
        if (keep) units.push_back({std::move(unit), std::move(sps), std::move(pps)});
        changed.notify_all();
    }
    // The CPU of the first frame counts from here.
    void startCpu() {
        std::lock_guard lock(mutex);
        lastCpu = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        lastThreadCpu = threadCpuMs();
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
    std::vector<FrameRecord> frames() {
        std::lock_guard lock(mutex);
        return records;
    }
    struct Unit {
        Bytes accessUnit;
        std::optional<Bytes> sps;
        std::optional<Bytes> pps;
    };
    std::vector<Unit> takeUnits() {
        std::lock_guard lock(mutex);
        return std::move(units);
    }

  private:
    const bool keep;
    const int feeder;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<SteadyClock::time_point> pending;
    std::vector<FrameRecord> records;
    std::vector<Unit> units;
    double lastCpu = 0;
    std::map<int, double> lastThreadCpu;
};

struct RunResult {
    double wallSeconds = 0;
    double encoderCpuSeconds = 0;
    int offered = 0;
    int dropped = 0;
    std::vector<FrameRecord> frames;
    std::vector<Outputs::Unit> units;  // flat out only, for the quality check
    // Flat out: the scrolling part alone (the static period costs x264 little).
    double scrollWallSeconds = 0;
    double scrollCpuSeconds = 0;

    int encoded() const { return static_cast<int>(frames.size()); }
    std::uint64_t bytes() const {
        std::uint64_t total = 0;
        for (const auto& f : frames) total += f.bytes;
        return total;
    }
};

// Paced: `frameCount` frames are offered at the clip's frame rate, walking the clip forwards
// and back (scroll down, static, static, scroll up, ...), and dropped as the encoder would
// drop them. Flat out: each frame of the clip is offered once, as soon as fewer than two are
// in flight.
RunResult runOurs(const ScreenLikeClip& clip, int bitrate, const std::string& preset, bool paced,
                  int frameCount) {
    H264Encoder encoder("velmora.bench");
    encoder.setPresetOverride(preset);
    Outputs outputs(!paced);
    encoder.start(
        clip.width, clip.height, clip.fps, bitrate, keyframeSeconds,
        [&](Bytes unit, bool keyframe, std::optional<Bytes> sps, std::optional<Bytes> pps) {
            outputs.arrived(std::move(unit), keyframe, std::move(sps), std::move(pps));
        });
    RunResult result;
    const auto interval = std::chrono::duration<double>(1.0 / clip.fps);
    const int clipFrames = static_cast<int>(clip.frames.size());
    const int period = std::max(2 * (clipFrames - 1), 1);
    CpuMeter cpu;
    outputs.startCpu();
    const auto begin = SteadyClock::now();
    for (int i = 0; i < frameCount; ++i) {
        const int k = i % period;
        const auto& frame = clip.frames[k < clipFrames ? k : period - k];
        ++result.offered;
        if (paced) {
            std::this_thread::sleep_until(
                begin + std::chrono::duration_cast<SteadyClock::duration>(interval * i));
            if (outputs.inFlight() >= H264Encoder::maxInFlight) {
                ++result.dropped;
                continue;
            }
        } else {
            if (i == clip.scrollingFrames) {
                outputs.waitBelow(1);
                result.scrollWallSeconds =
                    std::chrono::duration<double>(SteadyClock::now() - begin).count();
                result.scrollCpuSeconds = cpu.encoderSeconds();
            }
            outputs.waitBelow(H264Encoder::maxInFlight);
        }
        outputs.submitted();
        encoder.encode(frame);
    }
    outputs.waitBelow(1);
    result.wallSeconds = std::chrono::duration<double>(SteadyClock::now() - begin).count();
    result.encoderCpuSeconds = cpu.encoderSeconds();
    encoder.stop();
    result.frames = outputs.frames();
    result.units = outputs.takeUnits();
    return result;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

double mean(const std::vector<double>& values) {
    double sum = 0;
    for (double v : values) sum += v;
    return values.empty() ? 0 : sum / static_cast<double>(values.size());
}

// Mean SSIM of two luma planes over 8 x 8 windows spaced 4 pixels apart.
double ssim(const std::uint8_t* a, int strideA, const std::uint8_t* b, int strideB, int width,
            int height) {
    constexpr double c1 = (0.01 * 255) * (0.01 * 255);
    constexpr double c2 = (0.03 * 255) * (0.03 * 255);
    double total = 0;
    int windows = 0;
    for (int y = 0; y + 8 <= height; y += 4) {
        for (int x = 0; x + 8 <= width; x += 4) {
            double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
            for (int j = 0; j < 8; ++j) {
                const std::uint8_t* ra = a + static_cast<std::ptrdiff_t>(y + j) * strideA + x;
                const std::uint8_t* rb = b + static_cast<std::ptrdiff_t>(y + j) * strideB + x;
                for (int i = 0; i < 8; ++i) {
                    sa += ra[i];
                    sb += rb[i];
                    saa += ra[i] * ra[i];
                    sbb += rb[i] * rb[i];
                    sab += ra[i] * rb[i];
                }
            }
            const double ma = sa / 64, mb = sb / 64;
            const double va = saa / 64 - ma * ma, vb = sbb / 64 - mb * mb;
            const double cov = sab / 64 - ma * mb;
            total +=
                ((2 * ma * mb + c1) * (2 * cov + c2)) / ((ma * ma + mb * mb + c1) * (va + vb + c2));
            ++windows;
        }
    }
    return windows ? total / windows : 1;
}

struct Quality {
    int decoded = 0;
    double psnr = 0;  // mean over frames, dB
    double keyframePsnr = 0;
    double ssim = 0;
};

// Decodes the flat-out run with libavcodec and compares each picture's luma with the source.
std::optional<Quality> measureQuality(const ScreenLikeClip& clip,
                                      const std::vector<Outputs::Unit>& units) {
    testing::H264TestDecoder decoder;
    std::vector<double> psnrs, keyPsnrs, ssims;
    std::size_t index = 0;
    auto compare = [&](const testing::DecodedPicture& picture) {
        if (index >= clip.frames.size() || picture.width != clip.width ||
            picture.height != clip.height)
            return false;
        const VideoFrame& source = *clip.frames[index++];
        std::vector<std::uint8_t> luma(picture.luma.size());
        for (int y = 0; y < clip.height; ++y) {
            std::memcpy(luma.data() + static_cast<std::size_t>(y) * clip.width,
                        source.dataY() + static_cast<std::size_t>(y) * source.strideY, clip.width);
        }
        const double p = testing::psnr(luma, picture.luma);
        psnrs.push_back(p);
        if (picture.keyFrame) keyPsnrs.push_back(p);
        ssims.push_back(ssim(luma.data(), clip.width, picture.luma.data(), clip.width, clip.width,
                             clip.height));
        return true;
    };
    for (const auto& unit : units) {
        if (auto picture = decoder.decode(unit.accessUnit, unit.sps, unit.pps)) {
            if (!compare(*picture)) return std::nullopt;
        }
    }
    while (auto picture = decoder.flush()) {
        if (!compare(*picture)) return std::nullopt;
    }
    if (psnrs.size() != units.size()) return std::nullopt;
    return Quality{static_cast<int>(psnrs.size()), mean(psnrs), mean(keyPsnrs), mean(ssims)};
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
        " -tune zerolatency -profile:v high -bf 0 -sc_threshold 0 -qmin " +
        std::to_string(H264Encoder::minimumQuantiser) + " -b:v " + std::to_string(bitrate) +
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

std::vector<double> latencies(const std::vector<FrameRecord>& frames, bool keyframes) {
    std::vector<double> values;
    for (const auto& f : frames) {
        if (f.keyframe == keyframes) values.push_back(f.latencyMs);
    }
    return values;
}

double cpuPerFrame(const std::vector<FrameRecord>& frames, bool keyframes) {
    std::vector<double> values;
    for (const auto& f : frames) {
        if (f.keyframe == keyframes) values.push_back(f.cpuMs);
    }
    return mean(values);
}

std::vector<double> paths(const std::vector<FrameRecord>& frames, bool keyframes) {
    std::vector<double> values;
    for (const auto& f : frames) {
        if (f.keyframe == keyframes) values.push_back(f.pathMs);
    }
    return values;
}

double kibPerFrame(const std::vector<FrameRecord>& frames, bool keyframes) {
    std::vector<double> values;
    for (const auto& f : frames) {
        if (f.keyframe == keyframes) values.push_back(static_cast<double>(f.bytes) / 1024);
    }
    return mean(values);
}

using bench::loadAverage;

void report(const Case& c, const std::string& preset, double seconds, double pacedSeconds) {
    const ScreenLikeClip clip = ScreenLikeClip::make(c.width, c.height, c.fps, seconds);
    const double clipSeconds = clip.seconds();
    const int frames = static_cast<int>(clip.frames.size());
    const int pacedFrames = std::max(1, static_cast<int>(pacedSeconds * c.fps));
    std::printf("%dx%d @%d fps, preset %s, target %d kbit/s, clip %.1f s (%d frames)\n", c.width,
                c.height, c.fps, preset.c_str(), c.bitrate / 1000, clipSeconds, frames);

    const double loadBefore = loadAverage();
    const RunResult paced = runOurs(clip, c.bitrate, preset, true, pacedFrames);
    const double pacedClipSeconds = static_cast<double>(pacedFrames) / c.fps;
    const double kbit = static_cast<double>(paced.bytes()) * 8 / 1000 / pacedClipSeconds;
    // The first frame of a session (x264 warming up on a full IDR) is shown apart; the
    // percentiles are over the frames after it, keyframes included.
    const std::vector<FrameRecord> all = paced.frames;
    const double firstMs = all.empty() ? 0 : all.front().latencyMs;
    const std::vector<FrameRecord> steady(all.begin() + (all.empty() ? 0 : 1), all.end());
    std::vector<double> steadyLatencies;
    for (const auto& f : steady) steadyLatencies.push_back(f.latencyMs);
    // The first second after the first frame: frames queued behind the opening IDR.
    double startupMax = 0;
    for (std::size_t i = 0; i < steady.size() && static_cast<int>(i) < c.fps; ++i)
        startupMax = std::max(startupMax, steady[i].latencyMs);
    const auto keyLatencies = latencies(steady, true);
    const auto deltaLatencies = latencies(steady, false);
    std::printf(
        "  paced:    %.1f s, sustained %.1f fps (%d dropped), latency p50 %.1f ms p99 %.1f ms "
        "(frame interval %.1f ms), CPU %.1f ms/frame (%.2f cores), %.0f kbit/s = %.2f of "
        "target\n",
        pacedClipSeconds, paced.encoded() / pacedClipSeconds, paced.dropped,
        percentile(steadyLatencies, 0.5), percentile(steadyLatencies, 0.99), 1000.0 / c.fps,
        1000 * paced.encoderCpuSeconds / std::max(paced.encoded(), 1),
        paced.encoderCpuSeconds / paced.wallSeconds, kbit, kbit * 1000 / c.bitrate);
    const auto keyPaths = paths(steady, true);
    const auto deltaPaths = paths(steady, false);
    std::printf(
        "            keyframes (%zu after the first): latency p50 %.1f max %.1f ms, CPU %.1f "
        "ms/frame, CPU path p50 %.1f max %.1f ms, %.0f KiB\n",
        keyLatencies.size(), percentile(keyLatencies, 0.5), percentile(keyLatencies, 1),
        cpuPerFrame(steady, true), percentile(keyPaths, 0.5), percentile(keyPaths, 1),
        kibPerFrame(steady, true));
    std::printf(
        "            delta frames: latency p50 %.1f p99 %.1f max %.1f ms, CPU %.1f ms/frame, "
        "CPU path p50 %.1f p99 %.1f ms, %.1f KiB\n",
        percentile(deltaLatencies, 0.5), percentile(deltaLatencies, 0.99),
        percentile(deltaLatencies, 1), cpuPerFrame(steady, false), percentile(deltaPaths, 0.5),
        percentile(deltaPaths, 0.99), kibPerFrame(steady, false));
    std::printf(
        "            first frame %.1f ms (CPU %.1f ms), worst of the next second %.1f ms; load "
        "average %.2f before, %.2f after\n",
        firstMs, all.empty() ? 0 : all.front().cpuMs, startupMax, loadBefore, loadAverage());
    if (std::getenv("VELMORA_BENCH_TRACE")) {  // every latency, in order
        for (const auto& f : all) std::printf("%s%.1f ", f.keyframe ? "K" : "", f.latencyMs);
        std::printf("\n");
    }
    const RunResult flat = runOurs(clip, c.bitrate, preset, false, frames);
    const double oursFps = flat.encoded() / flat.wallSeconds;
    std::printf(
        "  flat out: ours %.1f fps, CPU %.1f ms/frame, %.0f kbit/s; scrolling part alone "
        "%.1f fps, CPU %.1f ms/frame\n",
        oursFps, 1000 * flat.encoderCpuSeconds / std::max(flat.encoded(), 1),
        static_cast<double>(flat.bytes()) * 8 / 1000 / clipSeconds,
        clip.scrollingFrames / flat.scrollWallSeconds,
        1000 * flat.scrollCpuSeconds / clip.scrollingFrames);
    if (auto quality = measureQuality(clip, flat.units)) {
        std::printf(
            "  quality:  %d frames decoded, luma PSNR %.2f dB (keyframes %.2f dB), SSIM "
            "%.4f\n",
            quality->decoded, quality->psnr, quality->keyframePsnr, quality->ssim);
    } else {
        std::printf("  quality:  not measured (the output did not decode frame for frame)\n");
    }
    if (auto ff = runFfmpeg(clip, c.bitrate, preset)) {
        const double ffFps = frames / ff->rtime;
        std::printf("  flat out: ffmpeg %.1f fps, CPU %.1f ms/frame, %.0f kbit/s\n", ffFps,
                    1000 * ff->cpuSeconds / frames, ff->videoKiB * 1024 * 8 / 1000 / clipSeconds);
        std::printf(
            "  ratio (ours / ffmpeg): throughput %.2f, CPU per frame %.2f\n", oursFps / ffFps,
            (flat.encoderCpuSeconds / std::max(flat.encoded(), 1)) / (ff->cpuSeconds / frames));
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
    double pacedSeconds = 10;
    std::string preset;
    std::vector<Case> cases;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (arg == "--paced-seconds" && i + 1 < argc) {
            pacedSeconds = std::atof(argv[++i]);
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
            std::fprintf(stderr,
                         "usage: %s [--seconds S] [--paced-seconds S] [--preset NAME] [--case "
                         "WxH@FPS ...]\n",
                         argv[0]);
            return 2;
        }
    }
    if (cases.empty()) cases.assign(std::begin(defaultCases), std::end(defaultCases));
    // The encoder's start and bit-rate lines go to a scratch log, not the user's.
    DiagLog::setDirectoryForTesting(std::filesystem::temp_directory_path() / "velmora-bench-log");
    for (const Case& c : cases) {
        report(c, preset.empty() ? H264Encoder::presetFor(c.width, c.height, c.fps) : preset,
               seconds, pacedSeconds);
    }
    return 0;
}
