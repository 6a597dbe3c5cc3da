/*
 * Tests SoundCastAACEncoder, which turns interleaved 16-bit stereo blocks into raw AAC units
 * (AAC-ELD or AAC-LC) through FFmpeg. Each test runs once per mode and is skipped when the linked
 * FFmpeg lacks that mode's encoder. Helpers build phase-continuous tones and seeded noise and
 * measure how much of one channel's power lies at one frequency. The tests decode units with
 * AacTestDecoder and the matching config, check that wrong frame counts are refused, and check
 * that reset makes the output identical to a new encoder's without keeping extra memory. A last
 * test checks that make() with no mode prefers ELD and logs the mode chosen.
 */
#include "sound/SoundCastAACEncoder.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <sstream>

#include "ops/DiagLog.h"
#include "support/AvDecoder.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using Mode = SoundCastAACEncoder::Mode;
using testing::AacTestDecoder;

// Interleaved stereo s16 of a sine; `start` is the index of the first frame.
std::vector<std::int16_t> tone(double hz, int frames, long start, double amplitude = 0.5) {
    // Two samples per frame, left then right.
    std::vector<std::int16_t> samples(static_cast<std::size_t>(frames) * 2);
    for (int i = 0; i < frames; ++i) {
        // Time comes from the absolute frame index start + i, so consecutive blocks continue the
        // sine without a phase jump.
        const double t = static_cast<double>(start + i) / SoundCastAACEncoder::sampleRate;
        const auto v = static_cast<std::int16_t>(
            std::lround(amplitude * 32767 * std::sin(2 * std::numbers::pi * hz * t)));
        samples[2 * static_cast<std::size_t>(i)] = v;
        samples[2 * static_cast<std::size_t>(i) + 1] = v;
    }
    return samples;
}

std::vector<std::int16_t> noise(int frames, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<std::int16_t> samples(static_cast<std::size_t>(frames) * 2);
    for (auto& s : samples)
        s = static_cast<std::int16_t>(static_cast<int>(random() % 20000) - 10000);
    return samples;
}

// Share of one channel's power at `hz` (Goertzel over a whole number of periods).
double powerShareAt(const std::vector<float>& interleaved, int channel, double hz) {
    const std::size_t n = interleaved.size() / 2;
    // Phase step per sample, e.g. 2π·1000/48,000 ≈ 0.131 rad for 1 kHz at 48 kHz.
    const double w = 2 * std::numbers::pi * hz / SoundCastAACEncoder::sampleRate;
    double s1 = 0, s2 = 0, total = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double x = interleaved[2 * i + channel];
        total += x * x;
        // Goertzel recurrence: s0 = x + 2cos(w)·s1 − s2, run over the whole window.
        const double s0 = x + 2 * std::cos(w) * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    // Squared magnitude of the DFT bin at w, taken from the last two states.
    const double magnitude2 = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
    // For a sine of amplitude A at hz, 2|X|²/n² gives A²/2, its mean power; dividing by the
    // window's mean power total/n gives about 1 for a pure tone. Silence returns 0 instead of
    // dividing by zero.
    return total > 0 ? (2.0 * magnitude2 / (static_cast<double>(n) * n)) /
                           (total / static_cast<double>(n))
                     : 0;
}

Bytes configFor(Mode mode) {
    // The decoder needs the config matching the mode; for ELD it describes 480-frame packets.
    return mode == Mode::aacELD ? AacTestDecoder::eldConfig48kStereo480()
                                : AacTestDecoder::lcConfig48kStereo();
}

// Feeds blocks of a 1 kHz tone until the encoder leaves its priming; returns the calls made.
int primeWithTone(SoundCastAACEncoder& encoder, long& frame) {
    // Frames per call is the encoder's packet size: 480 for ELD, 1024 for LC.
    const int frames = encoder.framesPerPacket();
    for (int calls = 1; calls <= 8; ++calls, frame += frames) {
        if (encoder.encodeFrame(tone(1000, frames, frame), frames)) {
            // A return skips the loop's own increment, so frame is advanced here to point past the
            // block just encoded.
            frame += frames;
            return calls;
        }
    }
    // -1 when eight calls all gave nothing.
    return -1;
}

class SoundCastAACEncoderTest : public ::testing::TestWithParam<Mode> {
  protected:
    void SetUp() override {
        encoder = SoundCastAACEncoder::make(GetParam());
        // make returns null when FFmpeg has no encoder for the mode, and the test is skipped
        // rather than failed.
        if (!encoder) {
            GTEST_SKIP() << "the linked FFmpeg has no "
                         << SoundCastAACEncoder::codecName(GetParam()) << " encoder";
        }
    }
    std::unique_ptr<SoundCastAACEncoder> encoder;
};

TEST_P(SoundCastAACEncoderTest, ToneDecodesWithItsEnergyAt1kHz) {
    const int frames = encoder->framesPerPacket();
    AacTestDecoder decoder(configFor(GetParam()));
    ASSERT_TRUE(decoder.isOpen());
    std::vector<float> decoded;
    int units = 0, primingCalls = 0;
    // Integer division: at 48 kHz this is 100 calls for ELD and 46 for LC.
    const int calls = SoundCastAACEncoder::sampleRate / frames;  // one second
    for (int call = 0; call < calls; ++call) {
        auto unit =
            encoder->encodeFrame(tone(1000, frames, static_cast<long>(call) * frames), frames);
        if (!unit) {
            // Empty results are allowed only before the first unit; a gap after it fails the test.
            EXPECT_EQ(units, 0) << "nothing only while priming, call " << call;
            ++primingCalls;
            continue;
        }
        ++units;
        ASSERT_FALSE(unit->empty());
        // Units must be raw AAC: a leading 0xFFF sync word would mean an ADTS header was added.
        ASSERT_FALSE(unit->size() >= 2 && (*unit)[0] == 0xFF && ((*unit)[1] & 0xF0) == 0xF0)
            << "ADTS header";
        auto samples = decoder.decode(*unit);
        ASSERT_TRUE(samples) << "unit " << units;
        // Every unit must decode to a full packet of stereo frames.
        EXPECT_EQ(samples->size(), static_cast<std::size_t>(frames) * 2);
        decoded.insert(decoded.end(), samples->begin(), samples->end());
    }
    EXPECT_GE(primingCalls, 1);
    EXPECT_LE(primingCalls, 2);
    EXPECT_EQ(decoder.sampleRate(), 48'000);
    EXPECT_EQ(decoder.channels(), 2);

    // Half a second (500 periods) after the codec delay.
    const std::size_t skip = 2 * static_cast<std::size_t>(encoder->codecDelaySamples() + frames);
    ASSERT_GT(decoded.size(), skip + 48'000);
    std::vector<float> window(decoded.begin() + static_cast<std::ptrdiff_t>(skip),
                              decoded.begin() + static_cast<std::ptrdiff_t>(skip + 48'000));
    for (int channel = 0; channel < 2; ++channel) {
        // More than 95% of the power at 1 kHz, under 1% at the octaves above and below.
        EXPECT_GT(powerShareAt(window, channel, 1000), 0.95) << "channel " << channel;
        EXPECT_LT(powerShareAt(window, channel, 2000), 0.01) << "channel " << channel;
        EXPECT_LT(powerShareAt(window, channel, 500), 0.01) << "channel " << channel;
    }
}

TEST_P(SoundCastAACEncoderTest, WrongFrameCountsAreRefused) {
    long frame = 0;
    // Priming first means a refusal below cannot be confused with the empty results of priming.
    ASSERT_GT(primeWithTone(*encoder, frame), 0);
    const int frames = encoder->framesPerPacket();
    // The other mode's packet size (480 or 1024) is a plausible wrong count.
    const int other = SoundCastAACEncoder::framesPerPacket(
        GetParam() == Mode::aacELD ? Mode::aacLC : Mode::aacELD);
    for (int count : {frames - 1, frames + 1, other, 0, -frames}) {
        // Every block holds at least frames + 1 frames of samples, so a refusal comes from the
        // count and not from a short span; for the negative count max picks frames + 1.
        const auto block = tone(1000, std::max(count, frames + 1), frame);
        EXPECT_FALSE(encoder->encodeFrame(block, count)) << count << " frames";
    }
    const auto shortBlock = tone(1000, frames - 1, frame);
    EXPECT_FALSE(encoder->encodeFrame(shortBlock, frames)) << "fewer samples than announced";
    EXPECT_TRUE(encoder->encodeFrame(tone(1000, frames, frame), frames))
        << "the right count still works";
}

// After reset the encoder behaves exactly like a new one: same mode, priming again, and the
// same units for the same input.
TEST_P(SoundCastAACEncoderTest, ResetStartsAFreshStream) {
    const int frames = encoder->framesPerPacket();
    // Five blocks of noise give the encoder state that the reset must forget.
    for (unsigned i = 0; i < 5; ++i) encoder->encodeFrame(noise(frames, i), frames);
    encoder->reset();
    EXPECT_EQ(encoder->mode(), GetParam());
    auto fresh = SoundCastAACEncoder::make(GetParam());
    ASSERT_TRUE(fresh);
    for (unsigned i = 0; i < 6; ++i) {
        const auto block = noise(frames, 100 + i);
        // Optional results are compared: both empty while priming, then equal bytes, so priming
        // must restart after the reset too.
        EXPECT_EQ(encoder->encodeFrame(block, frames), fresh->encodeFrame(block, frames))
            << "block " << i;
    }
}

// Resets in a row (the capturer resets at a stop and again at the next start) and a reset of
// an encoder that was never fed all leave it a fresh stream.
TEST_P(SoundCastAACEncoderTest, RepeatedResetsStayFresh) {
    const int frames = encoder->framesPerPacket();
    // A reset of an encoder that was never fed.
    encoder->reset();
    for (unsigned i = 0; i < 3; ++i) encoder->encodeFrame(noise(frames, i), frames);
    encoder->reset();
    encoder->reset();
    auto fresh = SoundCastAACEncoder::make(GetParam());
    ASSERT_TRUE(fresh);
    for (unsigned i = 0; i < 4; ++i) {
        const auto block = noise(frames, 200 + i);
        EXPECT_EQ(encoder->encodeFrame(block, frames), fresh->encodeFrame(block, frames))
            << "block " << i;
    }
}

// The console resets at every silence, mute change and sound-server reconnection for as long
// as it runs: however many resets, it holds one encoder state (FFmpeg's is about 1 MB).
TEST_P(SoundCastAACEncoderTest, ResetsKeepOneEncoderState) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator does not report to mallinfo2";
#endif
    // uordblks counts bytes in allocated heap chunks, hblkhd bytes in separately mapped blocks.
    const auto inUse = [] {
        const struct mallinfo2 info = mallinfo2();
        return info.uordblks + info.hblkhd;  // heap chunks and separately mapped ones
    };
    const int frames = encoder->framesPerPacket();
    for (unsigned i = 0; i < 3; ++i) encoder->encodeFrame(noise(frames, i), frames);
    // Taken after the encoder has been built and fed, so its first state is already counted.
    const std::size_t before = inUse();
    for (unsigned i = 0; i < 6; ++i) {
        encoder->reset();
        encoder->encodeFrame(noise(frames, 10 + i), frames);
    }
    // A 256 KiB margin: six resets that each kept a new state would exceed it many times over.
    EXPECT_LT(inUse(), before + 256 * 1024) << "bytes in use before the resets: " << before;
}

INSTANTIATE_TEST_SUITE_P(Modes, SoundCastAACEncoderTest,
                         ::testing::Values(Mode::aacELD, Mode::aacLC), [](const auto& p) {
                             return std::string(p.param == Mode::aacELD ? "ELD" : "LC");
                         });

TEST(SoundCastAACEncoderMake, PrefersEldElseLcAndLogsTheModeInUse) {
    // The process id keeps test processes running at the same time apart; remove_all clears
    // anything left from an earlier run.
    const auto dir = fs::temp_directory_path() / ("velmora-aac-test-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    DiagLog::setDirectoryForTesting(dir);
    auto encoder = SoundCastAACEncoder::make();
    ASSERT_TRUE(encoder) << "FFmpeg's native AAC-LC encoder is always there";
    // The expected mode is found by asking make for ELD directly, so the test holds whichever
    // encoders the linked FFmpeg has.
    const Mode expected = SoundCastAACEncoder::make(Mode::aacELD) ? Mode::aacELD : Mode::aacLC;
    EXPECT_EQ(encoder->mode(), expected);
    EXPECT_EQ(encoder->packetFlag(), expected == Mode::aacELD ? 4 : 8);
    DiagLog::flush();
    // Read after flush so everything logged so far is on disk.
    std::ifstream in(DiagLog::logPath(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string line =
        expected == Mode::aacELD
            ? "SoundCast v2.5 音訊壓縮啟動：AudioToolbox AAC-ELD 48kHz Stereo @ 96kbps（10ms/包）"
            : "SoundCast v2.5 音訊壓縮啟動：AudioToolbox AAC-LC 48kHz Stereo @ "
              "128kbps（21.3ms/包）";
    // The line must appear whole, followed by a newline.
    EXPECT_NE(text.str().find(line + "\n"), std::string::npos) << text.str();
    fs::remove_all(dir);
}

}  // namespace
}  // namespace velmora
