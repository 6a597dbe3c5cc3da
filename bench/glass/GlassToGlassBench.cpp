// Glass-to-glass latency of the broadcast: from the moment a picture is on the teacher's X
// screen to the moment a student has decoded it, on one machine and one monotonic clock.
//
// A private Xvfb of each size (1920x1080, 2560x1440) shows a strip of blocks carrying the
// time it was drawn (TimeStrip) and a moving block of noise (the encoder's work), both in one
// picture a frame, as a playing video changes a screen. The picture is redrawn at
// 29.5 fps (VELMORA_BENCH_PAINT_FPS), a little off the 30 fps of every road's capture, so
// its phase sweeps a whole frame period against any 30 fps grab timer every 2 s: each road
// and the baseline see changes at every moment of their frame period, as on a real screen.
// Each road is measured in turn, never two at once:
//  - ws: an in-process session with the real screen broadcaster (quality auto: the full
//    picture at 30 fps) sending to one in-process reference student over ws on loopback; the
//    student's own decoders hand every picture to the strip reader;
//  - multicast: the same over the multicast group on loopback (needs a network namespace of
//    this process's own, so root; skipped otherwise);
//  - baseline: what a Linux user would run instead, ffmpeg capturing the X screen (x11grab),
//    libx264 at the console's preset, rate and key-frame interval with zero-latency tuning,
//    MPEG-TS over UDP on loopback, demultiplexed with libavformat and decoded by the same
//    decoder and reader.
// Prints p50/p95/p99 per road, the ws p95 against its 50 ms target and against the
// baseline's p95, and the 1- and 5-minute load averages after each run (the machine may be
// shared). VELMORA_BENCH_SECONDS sets each run's length (default 20).

#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "LatencyMeter.h"
#include "StripPainter.h"
#include "StudentPeer.h"
#include "TransportStreamReader.h"
#include "XvfbServer.h"
#include "capture/H264Encoder.h"
#include "e2e/broadcast/ConsoleSession.h"
#include "net/PeerTransport.h"
#include "support/LoadAverage.h"

extern char** environ;

namespace velmora::glass {
namespace {

using namespace std::chrono_literals;
using Figures = LatencyMeter::Figures;
constexpr int fps = 30;
constexpr double wsTargetMs = 50;
constexpr auto warmUp = 3s;
constexpr double defaultPaintRate = 29.5;

std::chrono::seconds runLength() {
    const char* text = std::getenv("VELMORA_BENCH_SECONDS");
    return std::chrono::seconds(text != nullptr ? std::max(3, std::atoi(text)) : 20);
}

double paintRate() {
    const char* text = std::getenv("VELMORA_BENCH_PAINT_FPS");
    const double rate = text != nullptr ? std::atof(text) : defaultPaintRate;
    return rate >= 1 && rate <= 240 ? rate : defaultPaintRate;
}

std::string loadAverage() {
    const auto load = bench::loadAverages();
    char text[32];
    std::snprintf(text, sizeof text, "%.2f %.2f", load.one, load.five);
    return text;
}

void describePainter(double rate) {
    std::printf("  strip: redrawn at %.2f fps on every road and the baseline; ", rate);
    if (const auto sweep = StripPainter::sweepSeconds(rate, fps)) {
        std::printf("its phase sweeps a whole %d fps frame period every %.1f s\n", fps, *sweep);
    } else {
        std::printf("locked to the %d fps grab timers: one phase holds for a whole run\n", fps);
    }
}

/// Measures one road: `reset` starts the period after the warm-up.
Figures measure(LatencyMeter& meter, StripPainter& painter) {
    std::this_thread::sleep_for(warmUp);
    meter.reset();
    painter.takeDrawTimes();
    std::this_thread::sleep_for(runLength());
    return meter.figures();
}

void print(const char* road, const std::optional<Figures>& f, const std::string& load) {
    if (!f || f->samples == 0) {
        std::printf("  %-9s no pictures decoded\n", road);
        return;
    }
    std::printf(
        "  %-9s p50 %6.1f ms  p95 %6.1f ms  p99 %6.1f ms  max %6.1f ms  (%zu stamps, %zu "
        "pictures, %zu unreadable; load %s)\n",
        road, f->p50, f->p95, f->p99, f->max, f->samples, f->pictures, f->unreadable, load.c_str());
}

/// The console's broadcast to one in-process student, over ws or the multicast group.
std::optional<Figures> consoleRun(StripPainter& painter, int width, bool multicast) {
    LatencyMeter meter(painter, width);
    SerialQueue studentQueue{"bench.glass.student"};
    StudentConfig config;
    config.bindAddress = "127.0.0.1";
    config.port = 0;
    config.parameters = PeerTransport::webSocketParameters();
    if (multicast) config.multicastInterface = "127.0.0.1";
    config.onPicture = [&meter](const av::PictureView& picture) { meter.picture(picture); };
    reference::StudentPeer student(config, studentQueue);
    std::string error;
    if (!student.start(&error)) {
        std::printf("  student: %s\n", error.c_str());
        return std::nullopt;
    }
    std::optional<Figures> figures;
    {
        testing::ConsoleSession console;
        if (multicast) console.store->set("velmora.delta.transport", std::string("udp"));
        console.start({{"127.0.0.1", student.listenPort(), "glass"}});
        if (!testing::waitUntil([&] { return console.onlineCount() == 1; }, 60s)) {
            std::printf("  the student did not come online\n%s", console.log().c_str());
            return std::nullopt;
        }
        console.run([&] {
            console.session->setBroadcastQuality(BroadcastQuality::auto_);
            console.session->startBroadcast();
        });
        if (!testing::waitUntil([&] { return console.broadcastActive(); }, 60s)) {
            std::printf("  the broadcast did not start\n%s", console.log().c_str());
            return std::nullopt;
        }
        figures = measure(meter, painter);
        console.run([&] { console.session->toggleBroadcast(); });
    }
    student.stop();
    studentQueue.drain();
    return figures;
}

/// A UDP port on loopback that nobody uses right now.
std::uint16_t freeUdpPort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

struct EncoderSettings {
    std::string preset;
    int bitrate = 0;
    int keyframeFrames = 0;
};

pid_t startFfmpeg(const std::string& display, int width, int height, const EncoderSettings& encoder,
                  std::uint16_t port) {
    const std::string limit =
        std::to_string(H264Encoder::dataRateLimitBytes(encoder.bitrate) * 8 / 1000) + "k";
    std::vector<std::string> args = {
        "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "x11grab", "-framerate",
        std::to_string(fps), "-video_size", std::to_string(width) + "x" + std::to_string(height),
        "-draw_mouse", "0", "-i", display, "-c:v", "libx264", "-preset", encoder.preset, "-tune",
        "zerolatency", "-bf", "0", "-b:v", std::to_string(encoder.bitrate / 1000) + "k", "-maxrate",
        limit, "-bufsize", limit, "-g", std::to_string(encoder.keyframeFrames), "-pix_fmt",
        "yuv420p",
        // Each access unit leaves at once, in a PES packet that carries its length when it
        // fits, so the receiver need not wait for the next one.
        "-flush_packets", "1", "-f", "mpegts", "-omit_video_pes_length", "0",
        "udp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1316"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

/// The baseline pipeline into the same reader.
std::optional<Figures> baselineRun(StripPainter& painter, const std::string& display, int width,
                                   int height, const EncoderSettings& encoder) {
    LatencyMeter meter(painter, width);
    const std::uint16_t port = freeUdpPort();
    TransportStreamReader reader(
        port, [&meter](const av::PictureView& picture) { meter.picture(picture); });
    const pid_t ffmpeg = startFfmpeg(display, width, height, encoder, port);
    if (ffmpeg < 0) {
        std::printf("  baseline: ffmpeg could not be started\n");
        return std::nullopt;
    }
    const Figures figures = measure(meter, painter);
    ::kill(ffmpeg, SIGINT);
    int status = 0;
    ::waitpid(ffmpeg, &status, 0);
    return figures;
}

void drawTimes(StripPainter& painter) {
    auto times = painter.takeDrawTimes();
    std::sort(times.begin(), times.end());
    std::printf("  drawing: stamp to the X server's answer p50 %.0f us, p99 %.0f us\n",
                LatencyMeter::percentile(times, 0.5), LatencyMeter::percentile(times, 0.99));
}

/// Every road at one screen size; the ws and baseline p95, for the ratio.
bool screenSize(int width, int height, bool multicastPossible) {
    auto server = testing::XvfbServer::start(width, height, {"+extension", "RANDR"});
    if (!server) {
        std::printf("%dx%d: Xvfb did not start\n", width, height);
        return false;
    }
    ::setenv("DISPLAY", server->display().c_str(), 1);
    StripPainter painter(server->display(), paintRate());
    if (!painter.ok()) return false;
    const auto dims = ScreenBroadcaster::computeCaptureDimensions(
        width, height, BroadcastQuality::auto_, 1, false);
    const EncoderSettings encoder{
        H264Encoder::presetFor(dims.width, dims.height, dims.fps),
        ScreenBroadcaster::computeTargetBitrate(dims.width, dims.height, dims.fps,
                                                BroadcastQuality::auto_, 1, false),
        static_cast<int>(ScreenBroadcaster::unicastKeyframeInterval * dims.fps)};
    std::printf(
        "%dx%d screen, quality auto, one student: %dx%d @%d fps, %s, %d kbit/s, "
        "key frame every %d frames; %lld s per road\n",
        width, height, dims.width, dims.height, dims.fps, encoder.preset.c_str(),
        encoder.bitrate / 1000, encoder.keyframeFrames,
        static_cast<long long>(runLength().count()));
    describePainter(paintRate());
    std::fflush(stdout);
    const auto ws = consoleRun(painter, width, false);
    print("ws", ws, loadAverage());
    drawTimes(painter);
    std::fflush(stdout);
    if (multicastPossible) {
        const auto multicast = consoleRun(painter, width, true);
        print("multicast", multicast, loadAverage());
    } else {
        std::printf("  multicast skipped (needs root for a network namespace)\n");
    }
    std::fflush(stdout);
    const auto baseline = baselineRun(painter, server->display(), width, height, encoder);
    print("baseline", baseline, loadAverage());
    if (ws && baseline && ws->samples > 0 && baseline->samples > 0) {
        std::printf(
            "  ws p95 / baseline p95 = %.2f (ffmpeg x11grab -> libx264 %s zerolatency -> "
            "MPEG-TS/UDP)",
            ws->p95 / baseline->p95, encoder.preset.c_str());
        if (height == 1080)
            std::printf("; ws p95 target <= %.0f ms: ratio %.2f", wsTargetMs, ws->p95 / wsTargetMs);
        std::printf("\n");
    }
    std::fflush(stdout);
    return true;
}

/// A network namespace of this process's own, with the multicast group routed on its
/// loopback: nothing leaves through the machine's interfaces. Call before any thread starts.
bool privateNetwork() {
    return ::unshare(CLONE_NEWNET) == 0 &&
           std::system(
               "ip link set lo up && ip link set lo multicast on && "
               "ip route add 224.0.0.0/4 dev lo") == 0;
}

}  // namespace
}  // namespace velmora::glass

int main() {
    using namespace velmora;
    if (std::system("pactl info >/dev/null 2>&1") != 0) {
        std::printf("needs PulseAudio (source the test services first)\n");
        return 77;
    }
    const bool namespaced = glass::privateNetwork();
    std::printf(
        "glass-to-glass latency, drawn on the teacher's screen -> decoded at the "
        "student%s\n",
        namespaced ? " (loopback of a network namespace of its own)" : "");
    ::unsetenv("WAYLAND_DISPLAY");
    av::quietLibraryLog();
    velmora::testing::Tone tone;
    bool ok = glass::screenSize(1920, 1080, namespaced);
    ok = glass::screenSize(2560, 1440, namespaced) && ok;
    return ok ? 0 : 1;
}
