// Tone onset -> sound packet delay through a real PulseAudio server, for AAC-LC and raw PCM,
// and the capture path's CPU per second of audio.
//
// A player process (this program, started again with --player) writes tone bursts into the
// null sink and notes when each onset is heard, from the playback stream's latency, on the
// monotonic clock. This process records the sink's monitor with the console's capturer and
// notes when each packet arrives. The delay of an onset is the arrival of the first packet
// whose audio (decoded with libavcodec for AAC) holds the tone. Two patterns: onsets 150 ms
// after the last tone (the stream flowing) and onsets after 500 ms of silence (suppressed
// silence: the first packet starts a fresh stream). A third run plays music-like sound for
// the CPU of ordinary programme material in AAC mode, and a fourth plays nothing for ten
// seconds: the capture's cost while no program makes a sound, most of a lesson. The CPU is split
// into the capture queue's thread (reading the sound from PulseAudio, conversion, encoding,
// packets), with its wake-ups, and the rest of the process.
//
// The encoder's own share of the delay, free of capture timing, is printed by
// velmora-bench-aac: FFmpeg's AAC-LC encoder hands out the unit holding an onset only when it
// is given the second frame after the onset's, 2049..3072 samples (42.7..64 ms) after it.
//
//   velmora-bench-sound-capture            uses PULSE_SERVER, else starts a private server

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "MusicLikeSignal.h"
#include "integration/sound/PulseTestSupport.h"
#include "ops/DiagLog.h"
#include "platform/ProcessArgs.h"
#include "sound/SoundCastCapturer.h"
#include "sound/SoundCastPacket.h"
#include "support/AvDecoder.h"

namespace velmora {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::int64_t monotonicMicros(SteadyClock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

struct Pattern {
    const char* name;
    int onsets;
    int toneMs;
    int gapMs;
};

constexpr Pattern patterns[] = {
    {"stream flowing", 40, 100, 150},
    {"after silence", 30, 100, 500},
};

// ----- player process ------------------------------------------------------------------------

int runPlayer(const std::string& server, const std::string& sink, const std::string& outFile) {
    test::PulsePlayer player(server, sink);
    if (!player.isOpen()) return 2;
    const int rate = player.sampleRate();
    const int chunk = rate / 200;  // 5 ms
    std::vector<std::int16_t> silence(static_cast<std::size_t>(chunk) * 2, 0);
    std::vector<std::int16_t> tone(silence.size());
    std::vector<std::int64_t> onsets;
    auto writeSilence = [&](int ms) {
        for (int i = 0; i < ms / 5; ++i) player.write(silence);
    };
    writeSilence(600);
    for (const Pattern& p : patterns) {
        for (int n = 0; n < p.onsets; ++n) {
            writeSilence(p.gapMs);
            long k = 0;
            for (int c = 0; c < p.toneMs / 5; ++c) {
                for (int i = 0; i < chunk; ++i, ++k) {
                    // Cosine: the very first sample of the burst is at full amplitude.
                    const auto s = static_cast<std::int16_t>(std::lround(
                        0.5 * 32767 * std::cos(2 * std::numbers::pi * 1000.0 * k / rate)));
                    tone[2 * static_cast<std::size_t>(i)] =
                        tone[2 * static_cast<std::size_t>(i) + 1] = s;
                }
                player.write(tone);
                if (c == 0) {
                    // The latency covers everything written: the chunk's first sample is heard
                    // one chunk earlier than its last.
                    const auto latency = static_cast<std::int64_t>(player.latencyMicros());
                    onsets.push_back(monotonicMicros(SteadyClock::now()) + latency - 5'000);
                }
            }
        }
        writeSilence(600);
    }
    player.drain();
    std::ofstream out(outFile);
    for (auto t : onsets) out << t << "\n";
    return 0;
}

// Ten seconds of a stereo chord with vibrato and a little hiss: the cost of ordinary programme
// sound, next to the pure tone bursts above (a worst case for the AAC encoder's rate control,
// which keeps re-searching when a mono tone needs fewer bits than the target rate).
int runMusicPlayer(const std::string& server, const std::string& sink) {
    test::PulsePlayer player(server, sink);
    if (!player.isOpen()) return 2;
    const int rate = player.sampleRate();
    const int chunk = rate / 200;  // 5 ms
    const std::vector<std::int16_t> sound = velmora::bench::musicLikeStereo(10 * rate, rate);
    for (std::size_t at = 0; at < sound.size(); at += 2 * static_cast<std::size_t>(chunk)) {
        const std::size_t end = std::min(sound.size(), at + 2 * static_cast<std::size_t>(chunk));
        player.write(std::vector<std::int16_t>(sound.begin() + static_cast<std::ptrdiff_t>(at),
                                               sound.begin() + static_cast<std::ptrdiff_t>(end)));
    }
    player.drain();
    return 0;
}

// ----- capture side ----------------------------------------------------------------------------

struct Arrival {
    SoundCastPacket packet;
    std::int64_t atMicros;
};

struct StoredPacket {
    std::size_t offset;
    std::size_t size;
    std::int64_t atMicros;
};

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// What the capture queue's thread ("undcast.capture": names keep a label's last 15 bytes) has
// used so far: CPU seconds, and voluntary context switches, i.e. how often it went to sleep
// and was woken again, the dear part of a wake-up on a virtual machine.
struct ThreadUse {
    double cpuSeconds = 0;
    long wakeUps = 0;
};

ThreadUse captureQueueUse() {
    ThreadUse use;
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream statFile(task.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(statFile)), {});
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        if (stat.substr(open + 1, close - open - 1) != "undcast.capture") continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string field;
        // Fields after the name: state is 3rd; utime and stime are the 14th and 15th.
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14 || i == 15) use.cpuSeconds += std::stod(field) / tick;
        }
        std::ifstream statusFile(task.path() / "status");
        for (std::string line; std::getline(statusFile, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
                use.wakeUps += std::stol(line.substr(24));
            }
        }
    }
    return use;
}

// Peak of each packet's audio, in order; AAC decoded as a student would, restarting the
// decoder after a mute flush (the encoder restarts there too).
std::vector<float> packetPeaks(const std::vector<Arrival>& arrivals) {
    std::vector<float> peaks;
    auto decoder =
        std::make_unique<testing::AacTestDecoder>(testing::AacTestDecoder::lcConfig48kStereo());
    for (const auto& a : arrivals) {
        float peak = 0;
        const auto& p = a.packet;
        if (p.frameCount == 0) {
            decoder = std::make_unique<testing::AacTestDecoder>(
                testing::AacTestDecoder::lcConfig48kStereo());
        } else if (p.isCompressedAAC()) {
            if (auto pcm = decoder->decode(p.pcmBytes)) {
                for (float s : *pcm) peak = std::max(peak, std::fabs(s));
            }
        } else {
            for (std::size_t i = 0; i + 1 < p.pcmBytes.size(); i += 2) {
                const auto s = static_cast<std::int16_t>(p.pcmBytes[i] | (p.pcmBytes[i + 1] << 8));
                peak = std::max(peak, std::fabs(s / 32767.0f));
            }
        }
        peaks.push_back(peak);
    }
    return peaks;
}

struct Figures {
    int detected = 0;
    std::vector<double> delaysMs;
};

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const auto index = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size()))) - 1;
    return v[std::min(index, v.size() - 1)];
}

// Matches each onset with the first loud packet after a quiet one that arrives after it.
std::vector<Figures> measure(const std::vector<Arrival>& arrivals,
                             const std::vector<std::int64_t>& onsets) {
    const auto peaks = packetPeaks(arrivals);
    std::vector<std::int64_t> rises;
    bool quiet = true;
    for (std::size_t i = 0; i < arrivals.size(); ++i) {
        if (arrivals[i].packet.frameCount == 0) {
            quiet = true;
            continue;
        }
        if (quiet && peaks[i] > 0.25f) rises.push_back(arrivals[i].atMicros);
        if (peaks[i] > 0.25f) quiet = false;
        if (peaks[i] < 0.02f) quiet = true;
    }
    std::vector<Figures> figures(std::size(patterns));
    std::size_t onset = 0;
    for (std::size_t p = 0; p < std::size(patterns); ++p) {
        for (int n = 0; n < patterns[p].onsets && onset < onsets.size(); ++n, ++onset) {
            const std::int64_t t = onsets[onset];
            // The onset is timed on the sink's playback clock; a null sink hands its monitor
            // each block up to one block before that clock reaches it, so a packet may even
            // precede the onset by a few milliseconds.
            auto rise = std::lower_bound(rises.begin(), rises.end(), t - 20'000);
            if (rise == rises.end() || *rise - t > 200'000) continue;
            ++figures[p].detected;
            figures[p].delaysMs.push_back(static_cast<double>(*rise - t) / 1000.0);
        }
    }
    return figures;
}

struct ModeResult {
    std::vector<Figures> figures;
    double cpuPercent = 0;
    double capturePercent = 0;  // the capture queue's thread
    double captureWakeUps = 0;  // per second
    double audioSeconds = 0;
    std::string codec;
};

enum class Sound { toneBursts, music, nothing };

ModeResult runMode(bool raw, Sound sound, const std::string& self, const std::string& server,
                   const std::string& sink) {
    std::vector<std::string> args{"velmora-bench-sound-capture"};
    if (raw) args.push_back("--raw-audio");
    ScopedProcessArgs scoped(args);
    SoundCastCapturer capturer;
    // The packets are kept in storage made and touched before the run: growing it on the
    // capture queue would charge the bench's own page faults and copies to the capture path.
    std::mutex mutex;
    Bytes store(32u << 20);
    std::vector<StoredPacket> stored;
    stored.reserve(1u << 16);
    std::size_t storeUsed = 0;
    capturer.setOnPacket([&](Bytes bytes) {
        const auto at = monotonicMicros(SteadyClock::now());
        std::lock_guard lock(mutex);
        if (storeUsed + bytes.size() > store.size() || stored.size() == stored.capacity()) return;
        std::copy(bytes.begin(), bytes.end(),
                  store.begin() + static_cast<std::ptrdiff_t>(storeUsed));
        stored.push_back({storeUsed, bytes.size(), at});
        storeUsed += bytes.size();
    });
    capturer.startNewSession(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the source connects

    const std::string onsetFile =
        (std::filesystem::temp_directory_path() / ("velmora-onsets-" + std::to_string(::getpid())))
            .string();
    const double cpuStart = cpuSeconds();
    const ThreadUse captureStart = captureQueueUse();
    const auto wallStart = SteadyClock::now();
    int status = 0;
    if (sound == Sound::nothing) {
        std::this_thread::sleep_for(std::chrono::seconds(10));
    } else {
        const pid_t player = test::spawnWith(
            {self, sound == Sound::music ? "--player-music" : "--player", server, sink, onsetFile},
            {});
        status = player > 0 ? test::waitExit(player) : -1;
    }
    const auto wallEnd = SteadyClock::now();
    const double cpuEnd = cpuSeconds();
    const ThreadUse captureEnd = captureQueueUse();
    capturer.stopSession();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    ModeResult result;
    if (status != 0) {
        std::fprintf(stderr, "player failed (%d)\n", status);
        return result;
    }
    result.audioSeconds = std::chrono::duration<double>(wallEnd - wallStart).count();
    result.cpuPercent = 100.0 * (cpuEnd - cpuStart) / result.audioSeconds;
    result.capturePercent =
        100.0 * (captureEnd.cpuSeconds - captureStart.cpuSeconds) / result.audioSeconds;
    result.captureWakeUps =
        static_cast<double>(captureEnd.wakeUps - captureStart.wakeUps) / result.audioSeconds;
    std::vector<std::int64_t> onsets;
    std::ifstream in(onsetFile);
    for (std::int64_t t; in >> t;) onsets.push_back(t);
    std::filesystem::remove(onsetFile);
    std::vector<Arrival> copy;
    {
        std::lock_guard lock(mutex);
        for (const StoredPacket& p : stored) {
            if (auto packet = SoundCastPacket::unpack(ByteSpan(store.data() + p.offset, p.size))) {
                copy.push_back({std::move(*packet), p.atMicros});
            }
        }
    }
    if (sound == Sound::toneBursts) result.figures = measure(copy, onsets);
    for (const auto& a : copy) {
        if (a.packet.frameCount > 0) {
            result.codec = a.packet.isCompressedAAC() ? "AAC-LC" : "raw PCM";
            break;
        }
    }
    return result;
}

int runBench(const std::string& self) {
    av_log_set_level(AV_LOG_ERROR);  // FFmpeg's encoder prints its statistics at every close
    const auto diagFolder = std::filesystem::temp_directory_path() /
                            ("velmora-bench-diag-" + std::to_string(::getpid()));
    DiagLog::setDirectoryForTesting(diagFolder);
    std::unique_ptr<test::PrivatePulseServer> privateServer;
    std::string server, sink = "velmora_null";
    if (auto shared = test::sharedPulseServer()) {
        server = *shared;
    } else {
        privateServer = std::make_unique<test::PrivatePulseServer>();
        if (!privateServer->start("velmora_null")) {
            std::fprintf(stderr, "no PulseAudio server: set PULSE_SERVER or install pulseaudio\n");
            return 1;
        }
        server = privateServer->server();
    }
    ::setenv("PULSE_SERVER", server.c_str(), 1);

    double load[3] = {0, 0, 0};
    ::getloadavg(load, 3);
    std::printf(
        "Sound capture through PulseAudio (%s, null sink %s): tone onset -> packet; load average "
        "%.2f %.2f %.2f\n",
        server.c_str(), sink.c_str(), load[0], load[1], load[2]);
    std::printf("%-8s %-15s %9s %8s %8s %8s %12s\n", "mode", "onsets", "detected", "p50 ms",
                "p95 ms", "max ms", "target p95");
    std::vector<std::pair<std::string, ModeResult>> results;
    for (bool raw : {false, true}) {
        ModeResult r = runMode(raw, Sound::toneBursts, self, server, sink);
        for (std::size_t p = 0; p < r.figures.size(); ++p) {
            const auto& f = r.figures[p];
            std::printf("%-8s %-15s %5d/%-3d %8.1f %8.1f %8.1f %12s\n", raw ? "raw" : "AAC-LC",
                        patterns[p].name, f.detected, patterns[p].onsets,
                        percentile(f.delaysMs, 0.5), percentile(f.delaysMs, 0.95),
                        percentile(f.delaysMs, 1.0), raw ? "<= 12 ms" : "<= 50 ms");
        }
        results.emplace_back(raw ? "raw" : "AAC-LC", r);
    }
    results.emplace_back("AAC-LC, music-like sound",
                         runMode(false, Sound::music, self, server, sink));
    results.emplace_back("AAC-LC, nothing playing",
                         runMode(false, Sound::nothing, self, server, sink));
    for (const auto& [mode, r] : results) {
        std::printf(
            "CPU %s: %.2f %% of a core per second of audio (%.1f s of audio; target "
            "<= 2 %%): capture queue %.2f %%, rest %.2f %%; capture queue wake-ups %.0f a "
            "second\n",
            mode.c_str(), r.cpuPercent, r.audioSeconds, r.capturePercent,
            r.cpuPercent - r.capturePercent, r.captureWakeUps);
    }
    ::getloadavg(load, 3);
    std::printf("load average at the end: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    DiagLog::flush();
    std::filesystem::remove_all(diagFolder);
    return 0;
}

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--player") {
        return velmora::runPlayer(argv[2], argv[3], argv[4]);
    }
    if (argc == 5 && std::string(argv[1]) == "--player-music") {
        return velmora::runMusicPlayer(argv[2], argv[3]);
    }
    return velmora::runBench(std::filesystem::read_symlink("/proc/self/exe").string());
}
