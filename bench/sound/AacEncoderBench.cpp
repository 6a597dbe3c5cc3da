// Cost and delay of SoundCastAACEncoder: encode time per 10 ms of music-like sound (target at
// most 0.2 ms) and of a loud and a quiet tone, per-call percentiles, the codec's delay and the
// cost of a reset.
//
//   velmora-bench-aac [--seconds S]
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <random>
#include <span>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "MusicLikeSignal.h"
#include "ops/DiagLog.h"
#include "sound/SoundCastAACEncoder.h"
#include "support/AvDecoder.h"
#include "support/ThreadCpu.h"

namespace {

using velmora::SoundCastAACEncoder;
using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[std::min(
        values.size() - 1,
        static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5))];
}

double millisSince(Clock::time_point begin) {
    return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
}

// CPU time of the calling thread: unlike wall time, not inflated by other processes on a
// shared machine.
double cpuMillis() {
    return 1000.0 * velmora::bench::threadCpuSeconds();
}

struct OnsetDelay {
    int offset = 0;        // onset position within its input frame
    int extraFrames = -1;  // whole frames fed after the onset's frame before its unit came
    long lagSamples = -1;  // input samples from the onset to the end of that call's block
    long decodedAt = -1;   // where the onset lies in the decoded stream
    long onsetSample = 0;
};

// Feeds silence, then a 1 kHz tone (first sample at full amplitude) from `offset` samples into
// input frame 6, and notes which call returns the first unit whose decoded audio holds it:
// the codec's own share of the onset -> packet delay, free of any capture timing.
OnsetDelay onsetDelay(SoundCastAACEncoder::Mode mode, int offset) {
    OnsetDelay result;
    result.offset = offset;
    auto encoder = SoundCastAACEncoder::make(mode);
    if (!encoder) return result;
    const int frames = encoder->framesPerPacket();
    const int onsetFrame = 6;
    const long onset = static_cast<long>(onsetFrame) * frames + offset;
    result.onsetSample = onset;
    velmora::testing::AacTestDecoder decoder(
        mode == SoundCastAACEncoder::Mode::aacLC
            ? velmora::testing::AacTestDecoder::lcConfig48kStereo()
            : velmora::testing::AacTestDecoder::eldConfig48kStereo480());
    long decodedFrames = 0;
    std::vector<std::int16_t> block(static_cast<std::size_t>(frames) * 2);
    for (int call = 0; call < onsetFrame + 8; ++call) {
        for (int i = 0; i < frames; ++i) {
            const long n = static_cast<long>(call) * frames + i;
            const double v = n < onset ? 0.0
                                       : 0.5 * std::cos(2 * std::numbers::pi * 1000.0 *
                                                        static_cast<double>(n - onset) /
                                                        SoundCastAACEncoder::sampleRate);
            block[2 * static_cast<std::size_t>(i)] = block[2 * static_cast<std::size_t>(i) + 1] =
                static_cast<std::int16_t>(std::lround(v * 32767));
        }
        auto unit = encoder->encodeFrame(block, frames);
        if (!unit) continue;
        auto pcm = decoder.decode(*unit);
        if (!pcm) continue;
        for (std::size_t i = 0; i < pcm->size(); i += 2, ++decodedFrames) {
            // Loud enough to be the tone, not the codec's pre-echo.
            if (result.decodedAt < 0 && std::fabs((*pcm)[i]) > 0.25f) {
                result.decodedAt = decodedFrames;
                result.extraFrames = call - onsetFrame;
                result.lagSamples = static_cast<long>(call + 1) * frames - onset;
            }
        }
        if (result.decodedAt >= 0) break;
    }
    return result;
}

// Stereo s16 of a sine in both channels alike, `amplitude` of full scale.
std::vector<std::int16_t> toneStereo(int frames, double hz, double amplitude) {
    std::vector<std::int16_t> samples(static_cast<std::size_t>(frames) * 2);
    for (int i = 0; i < frames; ++i) {
        const auto v = static_cast<std::int16_t>(
            std::lround(amplitude * 32767 *
                        std::sin(2 * std::numbers::pi * hz * i / SoundCastAACEncoder::sampleRate)));
        samples[2 * static_cast<std::size_t>(i)] = samples[2 * static_cast<std::size_t>(i) + 1] = v;
    }
    return samples;
}

// Encoder CPU per 10 ms of audio over the whole of `audio`, on a fresh encoder.
double cpuPer10ms(SoundCastAACEncoder::Mode mode, const std::vector<std::int16_t>& audio) {
    auto encoder = SoundCastAACEncoder::make(mode);
    if (!encoder) return NAN;
    const int frames = encoder->framesPerPacket();
    const int calls = static_cast<int>(audio.size() / 2 / static_cast<std::size_t>(frames));
    const double begin = cpuMillis();
    for (int c = 0; c < calls; ++c) {
        encoder->encodeFrame({audio.data() + static_cast<std::size_t>(c) * frames * 2,
                              static_cast<std::size_t>(frames) * 2},
                             frames);
    }
    return (cpuMillis() - begin) / (calls * 1000.0 * frames / SoundCastAACEncoder::sampleRate) *
           10.0;
}

}  // namespace

int main(int argc, char** argv) {
    av_log_set_level(AV_LOG_ERROR);  // FFmpeg's encoder prints its statistics at every close
    double seconds = 10;
    if (argc == 3 && std::string(argv[1]) == "--seconds") seconds = std::atof(argv[2]);
    velmora::DiagLog::setDirectoryForTesting(std::filesystem::temp_directory_path() /
                                             "velmora-bench-log");

    auto encoder = SoundCastAACEncoder::make();
    if (!encoder) {
        std::printf("no AAC encoder available\n");
        return 1;
    }
    const int frames = encoder->framesPerPacket();
    const int calls = static_cast<int>(seconds * SoundCastAACEncoder::sampleRate / frames);
    const auto audio =
        velmora::bench::musicLikeStereo(calls * frames, SoundCastAACEncoder::sampleRate);
    const double unitMillis = 1000.0 * frames / SoundCastAACEncoder::sampleRate;

    std::vector<double> wallPerCall, cpuPerCall;
    std::size_t bytes = 0;
    int priming = 0;
    bool primed = false;
    for (int c = 0; c < calls; ++c) {
        const std::span<const std::int16_t> block(
            audio.data() + static_cast<std::size_t>(c) * frames * 2,
            static_cast<std::size_t>(frames) * 2);
        const double cpuBegin = cpuMillis();
        const auto begin = Clock::now();
        auto unit = encoder->encodeFrame(block, frames);
        wallPerCall.push_back(millisSince(begin));
        cpuPerCall.push_back(cpuMillis() - cpuBegin);
        if (unit) {
            primed = true;
            bytes += unit->size();
        } else if (!primed) {
            ++priming;
        }
    }
    double cpuTotal = 0, wallTotal = 0;
    for (double v : cpuPerCall) cpuTotal += v;
    for (double v : wallPerCall) wallTotal += v;

    std::vector<double> resetWall, resetCpu;
    for (int i = 0; i < 20; ++i) {
        const double cpuBegin = cpuMillis();
        const auto begin = Clock::now();
        encoder->reset();
        resetWall.push_back(millisSince(begin));
        resetCpu.push_back(cpuMillis() - cpuBegin);
        encoder->encodeFrame({audio.data(), static_cast<std::size_t>(frames) * 2}, frames);
    }

    const int delay = encoder->codecDelaySamples();
    const double per10ms = 10.0 / unitMillis;
    std::printf(
        "AAC encoder: %s, %d frames per unit (%.1f ms), %.0f s of music-like stereo at 48 kHz\n",
        std::string(encoder->codecName()).c_str(), frames, unitMillis, seconds);
    std::printf("  encode time per 10 ms of audio: CPU %.4f ms, wall %.4f ms (target <= 0.2 ms)\n",
                cpuTotal / calls * per10ms, wallTotal / calls * per10ms);
    std::printf(
        "  per call (%.1f ms of audio): CPU p50 %.4f p99 %.4f ms; wall p50 %.4f p99 %.4f max %.4f "
        "ms\n",
        unitMillis, percentile(cpuPerCall, 0.5), percentile(cpuPerCall, 0.99),
        percentile(wallPerCall, 0.5), percentile(wallPerCall, 0.99), percentile(wallPerCall, 1.0));
    // The rate control re-runs the coefficient search while a frame needs fewer bits than the
    // rate allows, so sparse sound costs more than music.
    const int otherFrames = calls * frames;
    std::printf(
        "  encode CPU per 10 ms by signal: music-like %.4f ms, 1 kHz tone at -6 dBFS %.4f ms, "
        "440 Hz tone at -60 dBFS %.4f ms\n",
        cpuTotal / calls * per10ms, cpuPer10ms(encoder->mode(), toneStereo(otherFrames, 1000, 0.5)),
        cpuPer10ms(encoder->mode(), toneStereo(otherFrames, 440, 0.001)));
    std::printf("  output: %.1f kbit/s (target %d)\n",
                bytes * 8.0 / 1000.0 / ((calls - priming) * unitMillis / 1000.0),
                SoundCastAACEncoder::targetBitrate(encoder->mode()) / 1000);
    std::printf(
        "  codec delay: %d samples (%.1f ms) of priming at the start of the decoded stream; the "
        "first %d "
        "call(s) return nothing (%.1f ms)\n",
        delay, 1000.0 * delay / SoundCastAACEncoder::sampleRate, priming, priming * unitMillis);
    std::printf("  reset (fresh stream by reopening): CPU p50 %.3f ms, wall p50 %.3f max %.3f ms\n",
                percentile(resetCpu, 0.5), percentile(resetWall, 0.5), percentile(resetWall, 1.0));

    // Which call hands out the onset, by the onset's place in its input frame.
    std::printf(
        "  onset -> unit (codec only): the unit holding an onset in input frame f comes from "
        "the call given frame f+k\n");
    std::printf("    %8s %3s %14s %10s %22s\n", "offset", "k", "lag samples", "lag ms",
                "decoded at (- onset)");
    long minLag = -1, maxLag = -1;
    for (int offset : {0, frames / 4, frames / 2, 3 * frames / 4, frames - 1}) {
        const OnsetDelay d = onsetDelay(encoder->mode(), offset);
        std::printf("    %8d %3d %14ld %10.1f %22ld\n", d.offset, d.extraFrames, d.lagSamples,
                    1000.0 * static_cast<double>(d.lagSamples) / SoundCastAACEncoder::sampleRate,
                    d.decodedAt < 0 ? -1 : d.decodedAt - d.onsetSample);
        if (d.lagSamples >= 0) {
            minLag = minLag < 0 ? d.lagSamples : std::min(minLag, d.lagSamples);
            maxLag = std::max(maxLag, d.lagSamples);
        }
    }
    std::printf(
        "    -> the codec alone holds an onset %ld..%ld samples (%.1f..%.1f ms); an MDCT needs "
        "only the frame after the onset's (%d..%d samples)\n",
        minLag, maxLag, 1000.0 * static_cast<double>(minLag) / SoundCastAACEncoder::sampleRate,
        1000.0 * static_cast<double>(maxLag) / SoundCastAACEncoder::sampleRate, frames + 1,
        2 * frames);
    return 0;
}
