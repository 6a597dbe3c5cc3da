/*
 * Tests SoundCastCapturer, which takes sample buffers, fed directly or delivered by a
 * SystemSoundSource, and brings them to 48 kHz stereo 16-bit. It stages the frames into
 * encoder-sized blocks or 360-frame raw PCM packets and hands each packed SoundCastPacket to an
 * onPacket callback, along with level reports. Each test builds the capturer on a VirtualEventLoop
 * with fake encoder, converter and source components that record what they are given. It then
 * drives the capturer by feeding buffers and running or advancing the loop, and checks sequences,
 * flags, timestamps, mute flushes, silence suppression, the paced test chime, resampling, input
 * validation and the log lines captured from DiagLog. The process arguments in effect at
 * construction choose options such as raw audio or no DTX.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <sstream>

#include "ops/DiagLog.h"
#include "platform/ProcessArgs.h"
#include "platform/VirtualEventLoop.h"
#include "sound/SoundCastCapturer.h"
#include "sound/SoundCastPacket.h"
#include "sound/TestChime.h"
#include "support/AvDecoder.h"
#include "support/DiagCapture.h"
#include "unit/sound/SoundTestSupport.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::monoSignalBuffer;
using test::sine;

// Stands in for the AAC encoder: records every block and returns a tiny unit, after an
// optional number of priming calls that return nothing.
class FakeEncoder final : public SoundUnitEncoder {
  public:
    // Shared with the fixture so the test can read it while the capturer owns the encoder; priming
    // counts down the calls that still return nothing.
    struct Record {
        std::vector<std::vector<std::int16_t>> blocks;
        int resets = 0;
        int priming = 0;
    };
    FakeEncoder(int frames, std::shared_ptr<Record> record)
        : frames(frames), record(std::move(record)) {}
    int framesPerPacket() const override { return frames; }
    std::uint8_t packetFlag() const override {
        // A 480-frame packet marks ELD; any other size is treated as LC.
        return frames == 480 ? SoundCastPacket::flagAACELD : SoundCastPacket::flagAACLC;
    }
    std::string_view codecName() const override { return frames == 480 ? "AAC-ELD" : "AAC-LC"; }
    std::optional<Bytes> encodeFrame(std::span<const std::int16_t> pcm, int frameCount) override {
        // A wrong count is refused without being recorded.
        if (frameCount != frames) return std::nullopt;
        record->blocks.emplace_back(pcm.begin(), pcm.end());
        if (record->priming > 0) {
            --record->priming;
            return std::nullopt;
        }
        // 0xAA followed by the 1-based number of the block just recorded (priming calls included,
        // wrapping at 256), so a packet's bytes tell which block produced it.
        return Bytes{0xAA, static_cast<std::uint8_t>(record->blocks.size())};
    }
    void reset() override { ++record->resets; }

  private:
    int frames;
    std::shared_ptr<Record> record;
};

// Fails its first conversion, then returns 100 frames of 0.25 per call.
class FlakyConverter final : public RateConverter {
  public:
    // The count lives in the test, so it survives the converter and shows how often the capturer
    // called it.
    explicit FlakyConverter(int* calls) : calls(calls) {}
    bool convert(std::span<const float>, std::vector<float>& out) override {
        // Post-increment: the first call fails and leaves calls at 1.
        if ((*calls)++ == 0) return false;
        // 200 floats are 100 interleaved stereo frames.
        out.assign(200, 0.25f);
        return true;
    }
    void reset() override {}

  private:
    int* calls;
};

// Records the calls the capturer makes on the source and keeps the deliver callback, so the test
// can hand blocks in as the source would.
class FakeSource final : public SystemSoundSource {
  public:
    struct Record {
        int starts = 0;
        int stops = 0;
        Deliver deliver;
        std::vector<std::size_t> wanted;       // every setFramesWanted, in order
        std::vector<std::uint64_t> dropAfter;  // every dropSilenceAfter, in order
    };
    explicit FakeSource(std::shared_ptr<Record> record) : record(std::move(record)) {}
    // The record outlives the source, so the stored callback is cleared when the capturer destroys
    // the source.
    ~FakeSource() override { record->deliver = nullptr; }
    void start(Deliver deliver) override {
        ++record->starts;
        record->deliver = std::move(deliver);
    }
    void stop() override { ++record->stops; }
    void setFramesWanted(std::size_t frames) override { record->wanted.push_back(frames); }
    void dropSilenceAfter(std::uint64_t blocksSeen) override {
        record->dropAfter.push_back(blocksSeen);
    }

  private:
    std::shared_ptr<Record> record;
};

std::int16_t pcm16(float x) {
    // The float-to-16-bit mapping the tests expect: scale by 32767 and round half away from zero,
    // e.g. 0.5 → 16383.5 → 16384.
    return static_cast<std::int16_t>(std::lround(x * 32767.0f));
}

std::vector<std::int16_t> samplesOf(const SoundCastPacket& p) {
    std::vector<std::int16_t> out(p.pcmBytes.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Little-endian: low byte first; the cast back to 16 bits restores negative values.
        out[i] = static_cast<std::int16_t>(p.pcmBytes[2 * i] | (p.pcmBytes[2 * i + 1] << 8));
    }
    return out;
}

class CapturerTest : public ::testing::Test {
  protected:
    // Destroys the capturer while the loop and the records it reports into are still alive.
    void TearDown() override { capturer.reset(); }

    // encoderFrames 0 means no encoder (raw PCM).
    void make(int encoderFrames, std::vector<std::string> args = {},
              SoundCastCapturer::Components components = {}) {
        std::vector<std::string> argv{"velmora-teacher"};
        argv.insert(argv.end(), args.begin(), args.end());
        // The arguments are in effect only while make runs, so the capturer must read its options
        // during construction.
        ScopedProcessArgs scoped(argv);
        if (encoderFrames > 0) {
            // Every encoder made reports into the same fixture record; encodersMade shows whether
            // one was made at all.
            components.makeEncoder = [this, encoderFrames]() -> std::unique_ptr<SoundUnitEncoder> {
                ++encodersMade;
                return std::make_unique<FakeEncoder>(encoderFrames, encoder);
            };
        }
        capturer = std::make_unique<SoundCastCapturer>(loop, std::move(components));
        capturer->setOnPacket([this](Bytes bytes) {
            // Each packet must unpack; its wire size is kept alongside it.
            auto packet = SoundCastPacket::unpack(bytes);
            ASSERT_TRUE(packet);
            sizes.push_back(bytes.size());
            packets.push_back(*packet);
        });
        capturer->setOnLevelUpdate([this](float level) {
            levels.push_back(level);
            // The virtual elapsed time of each report, for checking their spacing.
            levelTimes.push_back(loop.elapsed());
        });
    }
    void start(bool muted = false) {
        capturer->startNewSession(muted);
        // Running the loop lets the work the call posted take place before the test looks.
        loop.runUntilIdle();
    }
    void feed(SampleBuffer buffer) {
        capturer->enqueueSampleBuffer(std::move(buffer));
        loop.runUntilIdle();
    }
    std::uint64_t nowMicros() const {
        // The loop's clock in microseconds, which the tests compare directly with
        // captureTimestampUs.
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(loop.now().time_since_epoch())
                .count());
    }
    std::string logText() const { return diag.text(); }
    static std::size_t count(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        // Searching from at + 1 also counts overlapping matches.
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
    std::size_t mutes() const {
        return static_cast<std::size_t>(
            std::count_if(packets.begin(), packets.end(),
                          [](const auto& p) { return p.flags == 0x12 && p.frameCount == 0; }));
    }

    // Declared first, so it is destroyed after the capturer and catches everything the capturer
    // logs.
    velmora::testing::DiagCapture diag{"capturer"};  // outlives the capturer below
    VirtualEventLoop loop;
    std::shared_ptr<FakeEncoder::Record> encoder = std::make_shared<FakeEncoder::Record>();
    int encodersMade = 0;
    std::unique_ptr<SoundCastCapturer> capturer;
    std::vector<SoundCastPacket> packets;
    std::vector<std::size_t> sizes;
    std::vector<float> levels;
    std::vector<EventLoop::Duration> levelTimes;
};

TEST_F(CapturerTest, EldStagingCutsUnitsOf480AndCarriesTheRest) {
    make(480);
    start();
    const auto signal = sine(1440, 440, 0.5);
    // The first 1024 of the 1440 frames.
    feed(monoSignalBuffer({signal.begin(), signal.begin() + 1024}));
    ASSERT_EQ(encoder->blocks.size(), 2u);  // 1024 = 2 x 480 + 64 staged
    const std::uint64_t t = nowMicros();
    ASSERT_EQ(packets.size(), 2u);
    for (std::uint32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(packets[i].sequence, i);
        EXPECT_EQ(packets[i].frameCount, 480);
        EXPECT_EQ(packets[i].flags, 0x14);
        EXPECT_EQ(packets[i].pcmBytes, (Bytes{0xAA, static_cast<std::uint8_t>(i + 1)}));
    }
    // Time stamp = capture time of the packet's last frame; the newest frame is "now".
    EXPECT_EQ(packets[0].captureTimestampUs, t - 544 * 1'000'000 / 48'000);
    EXPECT_EQ(packets[1].captureTimestampUs, t - 64 * 1'000'000 / 48'000);

    loop.advance(10ms);
    // The 64 staged frames plus 416 new ones complete a third block of 480.
    feed(monoSignalBuffer({signal.begin() + 1024, signal.end()}));  // 64 + 416 = 480
    ASSERT_EQ(encoder->blocks.size(), 3u);
    ASSERT_EQ(encoder->blocks[2].size(), 960u);
    // The block starts with staged frame 960 (left sample) and ends with frame 1439 (right
    // sample): carried frames come before new ones.
    EXPECT_EQ(encoder->blocks[2][0], pcm16(signal[960]));
    EXPECT_EQ(encoder->blocks[2][959], pcm16(signal[1439]));
    ASSERT_EQ(packets.size(), 3u);
    // This block ends on the newest frame, so its stamp is now.
    EXPECT_EQ(packets[2].captureTimestampUs, nowMicros());
}

TEST_F(CapturerTest, AacPacketsOfTheRealEncoderDecodeToTheTone) {
    SoundCastCapturer::Components components;
    // The real encoder factory with the fake encoder off (make(0)).
    components.makeEncoder = SoundCastCapturer::Components::standard().makeEncoder;
    make(0, {}, components);
    start();
    // The start index 480·b keeps the tone phase-continuous across the 100 blocks.
    for (int b = 0; b < 100; ++b) feed(monoSignalBuffer(sine(480, 1000, 0.5, 48'000, 480 * b)));
    ASSERT_GT(packets.size(), 40u);  // 48,000 frames: 46 units less the encoder's priming
    testing::AacTestDecoder decoder(testing::AacTestDecoder::lcConfig48kStereo());
    std::vector<float> left;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i].flags, 0x18);
        EXPECT_EQ(packets[i].frameCount, 1024);
        EXPECT_EQ(packets[i].sequence, i);
        auto pcm = decoder.decode(packets[i].pcmBytes);
        ASSERT_TRUE(pcm);
        for (std::size_t k = 0; k < pcm->size(); k += 2) left.push_back((*pcm)[k]);
    }
    EXPECT_NEAR(test::dominantFrequency(left, 48'000, 100, 10'000), 1000.0, 3.0);
    EXPECT_NE(logText().find(" codec=AAC-LC\n"), std::string::npos);
}

TEST_F(CapturerTest, LcStagingAndPrimingUseNoSequenceNumbers) {
    // The first encode call returns nothing and must not use up a sequence number.
    encoder->priming = 1;
    make(1024);
    start();
    for (int i = 0; i < 3; ++i) feed(monoSignalBuffer(sine(480, 440, 0.5)));
    ASSERT_EQ(encoder->blocks.size(), 1u);  // 1440 staged: one unit, 416 left
    EXPECT_TRUE(packets.empty());           // the priming call gave nothing
    feed(monoSignalBuffer(sine(2048, 440, 0.5)));
    // 416 + 2048 = 2464 frames: two blocks of 1024, 416 staged.
    ASSERT_EQ(encoder->blocks.size(), 3u);  // 416 + 2048 = 2 x 1024 + 416
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].sequence, 0u);
    EXPECT_EQ(packets[1].sequence, 1u);
    EXPECT_EQ(packets[0].flags, 0x18);
    EXPECT_EQ(packets[0].frameCount, 1024);
    // Packet 0 is the second block, which ends at frame 2048 of the 3,488 fed, so it is 1,440
    // frames (30,000 µs) older than now.
    EXPECT_EQ(packets[0].captureTimestampUs, nowMicros() - 1440 * 1'000'000 / 48'000);
}

TEST_F(CapturerTest, RawAudioSwitchSendsPcmPacketsOf360Frames) {
    make(480, {"--raw-audio"});
    // The raw switch means no encoder is made even though a factory is present.
    EXPECT_EQ(encodersMade, 0);
    start();
    const auto signal = sine(1000, 1000, 0.7);
    feed(monoSignalBuffer(signal));
    // 1000 = 2 × 360 + 280.
    ASSERT_EQ(packets.size(), 2u);  // 720 frames sent, 280 staged
    const std::uint64_t t = nowMicros();
    for (std::size_t i = 0; i < 2; ++i) {
        // 360 stereo frames of 2-byte samples are 1440 bytes, plus the 24 bytes a flush packet
        // takes with no payload.
        EXPECT_EQ(sizes[i], 1464u);
        EXPECT_EQ(packets[i].flags, 0x11);
        EXPECT_EQ(packets[i].frameCount, 360);
        const auto samples = samplesOf(packets[i]);
        ASSERT_EQ(samples.size(), 720u);
        for (std::size_t f = 0; f < 360; ++f) {
            ASSERT_EQ(samples[2 * f], pcm16(signal[i * 360 + f]));
            ASSERT_EQ(samples[2 * f + 1], pcm16(signal[i * 360 + f]));
        }
    }
    // Packet 0 ends at frame 359, 640 frames before the newest (999); packet 1 ends at frame 719,
    // 280 before it.
    EXPECT_EQ(packets[0].captureTimestampUs, t - 640 * 1'000'000 / 48'000);
    EXPECT_EQ(packets[1].captureTimestampUs, t - 280 * 1'000'000 / 48'000);
    // The start log names the stream id, the mute state, whether DTX is on and the codec.
    EXPECT_NE(
        logText().find("SoundCast v2.5 採集啟動: streamID=" + std::to_string(packets[0].streamID) +
                       " muted=false dtx=true codec=PCM\n"),
        std::string::npos);
}

TEST_F(CapturerTest, LongSilenceSendsOneMuteFlushThenResumesTheSameStream) {
    make(0);
    start();
    const std::vector<float> silence(480, 0.0f);
    for (int i = 0; i < 29; ++i) feed(monoSignalBuffer(silence));  // 13,920 frames: still sent
    // 13,920 / 360 = 38 packets, with 240 frames left staged.
    EXPECT_EQ(packets.size(), 13'920u / 360);
    EXPECT_EQ(mutes(), 0u);
    // Frame 14,400 of silence (300 ms) is the hold; this block reaches it.
    feed(monoSignalBuffer(silence));  // reaches 14,400
    ASSERT_EQ(mutes(), 1u);
    const SoundCastPacket flush = packets.back();
    // The flush takes sequence 38, the number after the 38 data packets.
    EXPECT_EQ(flush.sequence, 13'920u / 360);
    EXPECT_EQ(levels.back(), 0.0f);
    const std::size_t before = packets.size();
    for (int i = 0; i < 20; ++i) feed(monoSignalBuffer(silence));
    EXPECT_EQ(packets.size(), before);  // suppressed

    // A peak of exactly the threshold counts as sound.
    feed(monoSignalBuffer(std::vector<float>(720, SoundCastCapturer::dtxSilenceThreshold)));
    ASSERT_EQ(packets.size(), before + 2);
    // Resuming continues the same stream and sequence instead of starting a new session.
    EXPECT_EQ(packets[before].streamID, flush.streamID);
    EXPECT_EQ(packets[before].sequence, flush.sequence + 1);
    EXPECT_EQ(packets[before].flags, 0x11);
    // The staged frames from before the flush were dropped: the new packet is all new sound.
    EXPECT_EQ(samplesOf(packets[before])[0], pcm16(SoundCastCapturer::dtxSilenceThreshold));
}

// After suppressed silence the returning sound is padded with leading silence so that its
// block ends on a packet boundary: none of it waits in the staging for later frames.
TEST_F(CapturerTest, SoundAfterSuppressedSilenceGoesOutWithoutWaiting) {
    struct Case {
        int encoderFrames;  // 0: raw PCM
        std::size_t resumeFrames;
        std::size_t packetsAfterResume;
        std::size_t padFrames;
    };
    // padFrames pads the resumed sound up to a whole number of units: raw 480 + 240 = 720 = 2 ×
    // 360; LC 1500 + 548 = 2048 = 2 × 1024; ELD 480 needs none.
    for (const Case c : {Case{0, 480, 2, 240}, Case{0, 720, 2, 0}, Case{1024, 480, 1, 544},
                         Case{1024, 1500, 2, 548}, Case{480, 480, 1, 0}}) {
        SCOPED_TRACE(::testing::Message() << c.encoderFrames << " " << c.resumeFrames);
        packets.clear();
        // Each case replaces the capturer, so packets and the encoder record are started over too.
        encoder = std::make_shared<FakeEncoder::Record>();
        make(c.encoderFrames);
        start();
        const std::vector<float> silence(480, 0.0f);
        // 40 blocks are 19,200 frames, well past the 14,400-frame hold, so exactly one flush has
        // gone out.
        for (int i = 0; i < 40; ++i) feed(monoSignalBuffer(silence));
        ASSERT_EQ(mutes(), 1u);
        const std::size_t before = packets.size();
        const std::size_t encodedBefore = encoder->blocks.size();

        loop.advance(10ms);
        const auto sound = sine(c.resumeFrames, 440, 0.5);
        feed(monoSignalBuffer(sound));
        ASSERT_EQ(packets.size(), before + c.packetsAfterResume);
        EXPECT_EQ(packets.back().captureTimestampUs, nowMicros());  // the block's last frame
        EXPECT_EQ(packets[before].sequence, packets[before - 1].sequence + 1);

        // What went out: the padding, then the whole block and nothing else.
        std::vector<std::int16_t> sent;
        // Raw packets carry the samples themselves; encoded ones carry fake units, so the
        // encoder's recorded blocks are read instead.
        if (c.encoderFrames == 0) {
            for (std::size_t i = before; i < packets.size(); ++i) {
                const auto s = samplesOf(packets[i]);
                sent.insert(sent.end(), s.begin(), s.end());
            }
        } else {
            for (std::size_t i = encodedBefore; i < encoder->blocks.size(); ++i) {
                sent.insert(sent.end(), encoder->blocks[i].begin(), encoder->blocks[i].end());
            }
        }
        ASSERT_EQ(sent.size(), 2 * (c.padFrames + c.resumeFrames));
        // The padding is zeros, checked on the left channel.
        for (std::size_t f = 0; f < c.padFrames; ++f) ASSERT_EQ(sent[2 * f], 0);
        for (std::size_t f = 0; f < c.resumeFrames; ++f) {
            ASSERT_EQ(sent[2 * (c.padFrames + f)], pcm16(sound[f]));
        }

        // The stream flows on without padding.
        const std::size_t flowing = encoder->blocks.size() + packets.size();
        // One whole unit: raw gives one packet; encoded gives one encoder block plus one packet,
        // adding 2 to the sum.
        feed(monoSignalBuffer(sine(c.encoderFrames == 0 ? 360 : c.encoderFrames, 440, 0.5)));
        EXPECT_EQ(encoder->blocks.size() + packets.size(),
                  flowing + (c.encoderFrames == 0 ? 1 : 2));
    }
}

TEST_F(CapturerTest, SilenceShorterThanTheHoldOrWithNoDtxIsNeverCut) {
    for (bool noDtx : {false, true}) {
        packets.clear();
        make(0, noDtx ? std::vector<std::string>{"--no-dtx"} : std::vector<std::string>{});
        start();
        const std::vector<float> silence(480, 0.0f);
        // 29 blocks are 13,920 frames, one block short of the hold; without DTX, 100 blocks go far
        // past it.
        const int silentBlocks = noDtx ? 100 : 29;
        for (int i = 0; i < silentBlocks; ++i) feed(monoSignalBuffer(silence));
        feed(monoSignalBuffer(sine(480, 440, 0.5)));
        for (int i = 0; i < silentBlocks; ++i) feed(monoSignalBuffer(silence));
        EXPECT_EQ(mutes(), 0u) << noDtx;
        // Integer arithmetic: (2·29 + 1)·480 / 360 = 78 packets, or 268 for 201 blocks.
        EXPECT_EQ(packets.size(), (2u * silentBlocks + 1) * 480 / 360) << noDtx;
    }
}

TEST_F(CapturerTest, MutingSendsOneFlushAndUnmutingNothing) {
    make(0);
    start();
    feed(monoSignalBuffer(sine(720, 440, 0.5)));
    ASSERT_EQ(packets.size(), 2u);
    // Muting with two packets sent gives a flush with sequence 2, stamped now, of 24 bytes (a
    // header with no payload).
    capturer->setMuted(true);
    loop.runUntilIdle();
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[2].flags, 0x12);
    EXPECT_EQ(packets[2].sequence, 2u);
    EXPECT_EQ(packets[2].captureTimestampUs, nowMicros());
    EXPECT_EQ(sizes[2], 24u);
    EXPECT_EQ(levels.back(), 0.0f);

    // Muting again while muted sends no second flush and logs nothing, as the log counts below
    // confirm.
    capturer->setMuted(true);
    feed(monoSignalBuffer(sine(720, 440, 0.5)));  // dropped while muted
    EXPECT_EQ(packets.size(), 3u);
    capturer->setMuted(false);
    loop.runUntilIdle();
    // Unmuting sends nothing; the next sound continues at sequence 3.
    EXPECT_EQ(packets.size(), 3u);
    feed(monoSignalBuffer(sine(720, 440, 0.5)));
    ASSERT_EQ(packets.size(), 5u);
    EXPECT_EQ(packets[3].sequence, 3u);
    const std::string log = logText();
    EXPECT_EQ(count(log, "SoundCast v2.5 靜音切換: muted=true\n"), 1u);
    EXPECT_EQ(count(log, "SoundCast v2.5 靜音切換: muted=false\n"), 1u);
}

TEST_F(CapturerTest, SessionsGetFreshNonZeroIdentifiersAndRestartTheSequence) {
    make(0);
    std::uint16_t previous = 0;
    // Sessions alternate between muted and unmuted starts.
    for (int i = 0; i < 300; ++i) {
        capturer->startNewSession(i % 2 == 0);
        capturer->stopSession();
        loop.runUntilIdle();
        ASSERT_FALSE(packets.empty());
        const SoundCastPacket& flush = packets.back();
        EXPECT_EQ(flush.flags, 0x12);
        EXPECT_EQ(flush.sequence, 0u);  // stopping sends a flush, muted or not
        EXPECT_NE(flush.streamID, 0);
        // Only consecutive identifiers are compared.
        EXPECT_NE(flush.streamID, previous);
        previous = flush.streamID;
    }
    // One packet per session: starting sends nothing, even when muted.
    EXPECT_EQ(packets.size(), 300u);
}

TEST_F(CapturerTest, SessionStartedMutedDropsSoundAndStopResetsTheLevel) {
    make(0);
    start(true);
    feed(monoSignalBuffer(sine(720, 440, 0.5)));
    // Sound in a session started muted is dropped.
    EXPECT_TRUE(packets.empty());
    capturer->setMuted(false);
    feed(monoSignalBuffer(sine(720, 440, 0.5)));
    EXPECT_EQ(packets.size(), 2u);
    capturer->stopSession();
    loop.runUntilIdle();
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[2].flags, 0x12);
    EXPECT_EQ(packets[2].sequence, 2u);
    // Stopping a session reports a level of zero.
    EXPECT_EQ(levels.back(), 0.0f);
}

TEST_F(CapturerTest, ChimeIs56RawPacketsPacedOver420Ms) {
    for (bool muted : {false, true}) {
        for (int encoderFrames : {0, 1024}) {
            packets.clear();
            encoder->blocks.clear();
            make(encoderFrames);
            start(muted);
            // The chime is checked with and without an encoder and muted or not; it always goes
            // out as raw PCM.
            const std::uint64_t t0 = nowMicros();
            capturer->emitTestChime();
            loop.runUntilIdle();
            // The first 20 ms are 960 frames, of which two whole 360-frame packets (720 frames) go
            // out at once.
            EXPECT_EQ(packets.size(), 2u);  // the first 20 ms go out at once
            for (int tick = 0; tick < 30 && packets.size() < 56; ++tick) {
                // Live sound is ignored while the chime plays.
                capturer->enqueueSampleBuffer(monoSignalBuffer(sine(960, 440, 0.5)));
                loop.advance(20ms);
            }
            // 56 × 360 = 20,160 frames, the whole chime.
            ASSERT_EQ(packets.size(), 56u) << muted << encoderFrames;
            // Neither the chime nor the live sound fed during it reaches the encoder.
            EXPECT_TRUE(encoder->blocks.empty());
            std::size_t frames = 0;
            std::vector<std::int16_t> all;
            for (const auto& p : packets) {
                EXPECT_EQ(p.flags, 0x11);
                frames += static_cast<std::size_t>(p.frameCount);
                const auto s = samplesOf(p);
                all.insert(all.end(), s.begin(), s.end());
            }
            EXPECT_EQ(frames, 20'160u);
            EXPECT_EQ(packets.back().sequence, 55u);
            // The last packet is stamped 400 ms after the chime started.
            EXPECT_EQ(packets.back().captureTimestampUs - t0, 400'000u);
            const auto& chime = TestChime::samples();
            // Every 97th frame is checked against the chime on both channels.
            for (std::size_t n = 0; n < chime.size(); n += 97) {
                ASSERT_EQ(all[2 * n], pcm16(chime[n])) << n;
                ASSERT_EQ(all[2 * n + 1], pcm16(chime[n])) << n;
            }
            // The firing after the last ends the chime; live sound flows again (unless muted).
            loop.advance(20ms);
            feed(monoSignalBuffer(sine(1024, 440, 0.5)));
            if (muted) {
                EXPECT_EQ(packets.size(), 56u);
                EXPECT_EQ(levels.back(), 0.0f);
            } else if (encoderFrames) {
                // With LC the 1024 new frames make exactly one encoder block; raw, they make two
                // packets with 304 staged.
                EXPECT_EQ(encoder->blocks.size(), 1u);
            } else {
                EXPECT_EQ(packets.size(), 58u);
            }
        }
    }
    // One start line for each of the four runs, muted ones included.
    EXPECT_EQ(count(logText(), "SoundCast v2.5 開始發送即時節流測試和弦音訊 (20160 frames)\n"), 4u);
}

TEST_F(CapturerTest, ChimeSamplesFollowTheTwoNoteEnvelope) {
    const auto& chime = TestChime::samples();
    ASSERT_EQ(chime.size(), 20'160u);
    // n is the frame in the whole chime and drives the sine; k is the frame within the note and
    // drives the envelope: linear rise over 384 frames, then exp(-3.5·k/8640), times 0.28.
    auto expected = [](int n, int k, double omega) {
        return static_cast<float>(std::sin(n / 48'000.0 * omega) * std::min(k / 384.0, 1.0) *
                                  std::exp(-3.5 * k / 8'640.0) * 0.28);
    };
    EXPECT_EQ(chime[0], 0.0f);
    EXPECT_FLOAT_EQ(chime[100], expected(100, 100, 3287.6767119817187));
    EXPECT_FLOAT_EQ(chime[5000], expected(5000, 5000, 3287.6767119817187));
    EXPECT_FLOAT_EQ(chime[8640 + 200], expected(8840, 200, 4925.954448975724));
    // Each note lasts 8,640 frames; at k = 0 the envelope is zero.
    EXPECT_EQ(chime[8640], 0.0f);  // the second note starts from a zero envelope
    // From frame 17,280, after the two notes, the chime is silent.
    for (std::size_t n = 17'280; n < chime.size(); ++n) ASSERT_EQ(chime[n], 0.0f);
}

TEST_F(CapturerTest, NewSessionOrStopEndsTheChime) {
    make(0);
    start();
    capturer->emitTestChime();
    loop.advance(100ms);
    // A new session 100 ms in stops the chime, so fewer than 56 packets go out even after a
    // further second.
    capturer->startNewSession(false);
    loop.advance(1s);
    const auto chimePackets = packets.size();
    EXPECT_LT(chimePackets, 56u);
    feed(monoSignalBuffer(sine(720, 440, 0.5)));  // live sound is back at once
    EXPECT_EQ(packets.size(), chimePackets + 2);
    // The new session restarts the sequence: its two live packets are 0 and 1.
    EXPECT_EQ(packets.back().sequence, 1u);

    capturer->emitTestChime();
    loop.advance(40ms);
    capturer->stopSession();
    loop.advance(1s);
    // Stopping during the chime ends it with a flush as the last packet.
    EXPECT_EQ(packets.back().flags, 0x12);
}

TEST_F(CapturerTest, LevelReportsAreSmoothedAndAtMostEvery65Ms) {
    make(0, {"--no-dtx"});  // silence keeps flowing, so the decay shows
    start();
    // Reports made while starting are set aside.
    const std::size_t startReports = levels.size();
    for (int i = 0; i < 100; ++i) {  // 1 s of 10 ms blocks, loud for the first 100 ms
        feed(monoSignalBuffer(std::vector<float>(480, i < 10 ? 0.8f : 0.0f)));
        loop.advance(10ms);
    }
    ASSERT_GT(levels.size(), startReports + 10);
    // The first report is the loud blocks' peak, undamped.
    EXPECT_FLOAT_EQ(levels[startReports], 0.8f);
    for (std::size_t i = startReports + 1; i < levels.size(); ++i) {
        EXPECT_GE(levelTimes[i] - levelTimes[i - 1], 65ms);
        EXPECT_LE(levels[i], levels[i - 1]);  // decays by 0.82 per block once quiet
    }
    EXPECT_LE(levels.size() - startReports, 1000u / 65 + 1);
    // After 90 quiet blocks, 0.8 × 0.82^90 is of the order of 1e-8.
    EXPECT_LT(levels.back(), 0.001f);
}

TEST_F(CapturerTest, StatisticsLineEveryFiveSeconds) {
    make(0);
    start();
    for (int i = 0; i < 1000; ++i) {  // 10 s of 7.5 ms blocks: one packet each
        feed(monoSignalBuffer(std::vector<float>(360, 0.5f)));
        loop.advance(7500us);
    }
    const std::string log = logText();
    // Captures the packet count and the peak to three decimals; the constant 0.5 input gives
    // 0.500.
    std::regex line(R"(SoundCast v2\.5 發送統計: 已送出 (\d+) 包/5s, peak=(\d\.\d{3})\n)");
    std::vector<int> counts;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
         ++it) {
        counts.push_back(std::stoi((*it)[1]));
        EXPECT_EQ((*it)[2], "0.500");
    }
    // The first block logs at once; then one line per 5 s of 667 blocks (5 / 0.0075).
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_EQ(counts[0], 1);
    // Block k is fed at k × 7.5 ms; block 667 (5.0025 s) is the first at or past 5 s, so that line
    // counts blocks 1 to 667.
    EXPECT_EQ(counts[1], 667);
}

TEST_F(CapturerTest, FormatIsLoggedOncePerSession) {
    make(0);
    start();
    SampleBuffer b = monoSignalBuffer(sine(441, 440, 0.5, 44'100), 44'100);
    // Cut down from the stereo planar buffer to one interleaved float channel.
    b.channels = 1;  // the left plane alone: mono floats
    b.isNonInterleaved = false;
    b.planes.resize(1);
    feed(b);
    feed(b);
    start();
    feed(b);
    // Two feeds in the first session log the format once; the new session logs it again.
    EXPECT_EQ(count(logText(),
                    "SoundCast v2.5 捕獲音訊格式: rate=44100.0 ch=1 bits=32 float=true "
                    "planar=false bigEndian=false frames=441\n"),
              2u);
}

// A label for messages and a function that spoils one field of an otherwise valid buffer.
struct BadInput {
    const char* name;
    void (*spoil)(SampleBuffer&);
};

TEST_F(CapturerTest, OutOfRangeBuffersAreDroppedSilently) {
    const BadInput cases[] = {
        {"rate below 8 kHz", [](SampleBuffer& b) { b.sampleRate = 7'999; }},
        {"rate above 192 kHz", [](SampleBuffer& b) { b.sampleRate = 192'001; }},
        {"NaN rate", [](SampleBuffer& b) { b.sampleRate = std::nan(""); }},
        {"no channels", [](SampleBuffer& b) { b.channels = 0; }},
        {"8-bit samples", [](SampleBuffer& b) { b.bitsPerChannel = 8; }},
        {"15-bit samples", [](SampleBuffer& b) { b.bitsPerChannel = 15; }},
        {"no frames", [](SampleBuffer& b) { b.frameCount = 0; }},
        {"absurd frame count",
         [](SampleBuffer& b) { b.frameCount = std::numeric_limits<std::size_t>::max(); }},
    };
    make(0);
    start();
    for (const auto& c : cases) {
        SampleBuffer b = monoSignalBuffer(sine(720, 440, 0.5));
        c.spoil(b);
        feed(b);
        EXPECT_TRUE(packets.empty()) << c.name;
    }
    // A rejected buffer is dropped before its format is logged.
    EXPECT_EQ(logText().find("捕獲音訊格式"), std::string::npos);
    SampleBuffer empty = monoSignalBuffer(sine(720, 440, 0.5));
    // The format fields are valid, but there are no planes to read.
    empty.planes.clear();
    feed(empty);
    EXPECT_TRUE(packets.empty());
    // Exactly 8 kHz and 192 kHz are accepted; each buffer holds a tenth of a second.
    for (double rate : {8'000.0, 192'000.0}) {  // the limits themselves are accepted
        feed(monoSignalBuffer(sine(static_cast<std::size_t>(rate / 10), 440, 0.5, rate), rate));
    }
    EXPECT_GT(packets.size(), 0u);
}

TEST_F(CapturerTest, TruncatedPlanesAndNaNSamplesBecomeSilence) {
    make(0);
    start();
    SampleBuffer truncated;
    truncated.sampleRate = 48'000;
    truncated.channels = 2;
    truncated.bitsPerChannel = 16;
    truncated.frameCount = 720;
    // One interleaved plane of 2 channels × 2 bytes × 100 frames, against a frame count of 720.
    truncated.planes.push_back(Bytes(100 * 4, 0x40));  // 100 frames of 0x4040
    feed(truncated);
    ASSERT_EQ(packets.size(), 2u);  // the frame count is kept, the missing frames are silent
    // The sample goes through float (÷32768) and back (×32767), so it arrives as pcm16(0x4040 /
    // 32768).
    EXPECT_EQ(samplesOf(packets[0])[0], pcm16(0x4040 / 32768.0f));
    // Sample 200 is the left channel of frame 100, the first frame missing from the plane.
    EXPECT_EQ(samplesOf(packets[0])[200], 0);
    // Frames 360 to 719 are all missing.
    for (auto s : samplesOf(packets[1])) ASSERT_EQ(s, 0);

    std::vector<float> withNaN(360, 0.5f);
    withNaN[3] = std::numeric_limits<float>::quiet_NaN();
    withNaN[4] = std::numeric_limits<float>::infinity();
    feed(monoSignalBuffer(withNaN));
    ASSERT_EQ(packets.size(), 3u);
    const auto s = samplesOf(packets[2]);
    // NaN at frame 3 and infinity at frame 4 become zeros; frame 5 (sample 10) is untouched.
    EXPECT_EQ(s[6], 0);
    EXPECT_EQ(s[8], 0);
    EXPECT_EQ(s[10], pcm16(0.5f));
}

std::vector<float> leftChannelOf(const std::vector<SoundCastPacket>& packets) {
    std::vector<float> out;
    for (const auto& p : packets) {
        const auto s = samplesOf(p);
        // Samples are scaled back to floats by the same 32767 used in pcm16.
        for (std::size_t i = 0; i < s.size(); i += 2) out.push_back(s[i] / 32767.0f);
    }
    return out;
}

TEST_F(CapturerTest, ResamplesOtherRatesTo48kWithSoxr) {
    SoundCastCapturer::Components components;
    components.makeRateConverter = [](double rate) { return makeSoxrRateConverter(rate); };
    make(0, {}, components);
    start();
    // 100 blocks of 441 frames at 44.1 kHz, one phase-continuous second.
    for (int b = 0; b < 100; ++b) {
        feed(monoSignalBuffer(sine(441, 1000, 0.5, 44'100, 441 * b), 44'100));
    }
    const auto left = leftChannelOf(packets);
    // The filter holds part of the last blocks back, so a little under 48,000 frames come out.
    EXPECT_GT(left.size(), 46'000u);
    EXPECT_LE(left.size(), 48'000u);
    EXPECT_NEAR(test::dominantFrequency(left, 48'000, 200, 4000), 1000.0, 5.0);
}

TEST_F(CapturerTest, LinearFallbackIsSeamlessAcrossBlocks) {
    make(0);  // no rate converter: the linear interpolation does all the work
    start();
    for (int b = 0; b < 100; ++b) {
        feed(monoSignalBuffer(sine(441, 1000, 0.5, 44'100, 441 * b), 44'100));
    }
    const auto left = leftChannelOf(packets);
    // Up to one packet's 360 frames may still be staged.
    EXPECT_NEAR(static_cast<double>(left.size()), 48'000, 360);
    EXPECT_NEAR(test::dominantFrequency(left, 48'000, 200, 4000), 1000.0, 5.0);
    // The second difference of a 1 kHz sine of amplitude 0.5 stays near (2 pi 1000 / 48000)^2
    // x 0.5 = 0.009; a repeated, skipped or misplaced frame at a block boundary breaks the
    // curve by several times that.
    float largestBend = 0;
    for (std::size_t i = 2; i < left.size(); ++i) {
        largestBend = std::max(largestBend, std::fabs(left[i] - 2 * left[i - 1] + left[i - 2]));
    }
    // About twice the 0.0099 a clean sine reaches.
    EXPECT_LT(largestBend, 0.02f);
}

TEST_F(CapturerTest, AFailingConverterFallsBackForThatBlockAndIsKept) {
    int calls = 0, made = 0;
    SoundCastCapturer::Components components;
    components.makeRateConverter = [&](double) {
        ++made;
        return std::make_unique<FlakyConverter>(&calls);
    };
    make(0, {}, components);
    start();
    feed(monoSignalBuffer(sine(441, 1000, 0.5, 44'100), 44'100));
    // The first conversion fails, so the block goes through linear interpolation instead.
    EXPECT_EQ(packets.size(), 1u);  // linear: 479 frames, one packet, 119 staged
    feed(monoSignalBuffer(sine(441, 1000, 0.5, 44'100), 44'100));
    EXPECT_EQ(calls, 2);
    // The converter is kept after its failure and is not rebuilt.
    EXPECT_EQ(made, 1);
    ASSERT_EQ(packets.size(), 1u);  // 119 + 100 frames from the converter
    feed(monoSignalBuffer(sine(441, 1000, 0.5, 44'100), 44'100));
    ASSERT_EQ(packets.size(), 1u);  // 319
    feed(monoSignalBuffer(sine(441, 1000, 0.5, 44'100), 44'100));
    ASSERT_EQ(packets.size(), 2u);  // 419
    // The last frame of packet 1 came from the converter's constant output.
    EXPECT_EQ(samplesOf(packets[1])[2 * 359], pcm16(0.25f));
}

TEST_F(CapturerTest, SourceRunsWithTheSessionAndStaleBlocksAreDropped) {
    auto source = std::make_shared<FakeSource::Record>();
    SoundCastCapturer::Components components;
    components.makeSource = [source](EventLoop&) -> std::unique_ptr<SystemSoundSource> {
        return std::make_unique<FakeSource>(source);
    };
    make(0, {}, components);
    // The source is not started before a session.
    EXPECT_EQ(source->starts, 0);
    start();
    EXPECT_EQ(source->starts, 1);
    auto deliver = source->deliver;
    // Deliveries post onto the loop; they are processed when it runs.
    deliver(monoSignalBuffer(sine(360, 440, 0.5)));
    loop.runUntilIdle();
    EXPECT_EQ(packets.size(), 1u);

    deliver(monoSignalBuffer(sine(360, 440, 0.5)));  // posted, not yet run
    capturer->stopSession();
    loop.runUntilIdle();
    // The stop posted after the delivery still runs after it, in order.
    EXPECT_EQ(source->stops, 1);
    EXPECT_EQ(packets.size(), 3u);  // the queued block went before the stop; then the flush
    EXPECT_EQ(packets.back().flags, 0x12);
    deliver(monoSignalBuffer(sine(360, 440, 0.5)));  // from the stopped run
    loop.runUntilIdle();
    // A block from the stopped run is dropped even though the source is started again later.
    EXPECT_EQ(packets.size(), 3u);

    // A stalled queue holds at most maxPendingSourceBlocks blocks of the source.
    start();
    // 80 blocks arrive without the loop running; each one that is kept makes one 360-frame packet.
    for (int i = 0; i < 80; ++i) source->deliver(monoSignalBuffer(sine(360, 440, 0.5)));
    loop.runUntilIdle();
    EXPECT_EQ(packets.size(), 3u + SoundCastCapturer::maxPendingSourceBlocks);

    capturer.reset();
    // Destroying the capturer stops the running source.
    EXPECT_EQ(source->stops, 2);
}

// The source is told how much the next packet still needs, so it can hold small pieces back;
// muted, chiming or in suppressed silence it must hand on every piece at once.
TEST_F(CapturerTest, SourceIsToldWhatTheNextPacketStillNeeds) {
    for (int encoderFrames : {0, 1024}) {
        SCOPED_TRACE(encoderFrames);
        auto source = std::make_shared<FakeSource::Record>();
        SoundCastCapturer::Components components;
        components.makeSource = [source](EventLoop&) -> std::unique_ptr<SystemSoundSource> {
            return std::make_unique<FakeSource>(source);
        };
        make(encoderFrames, {}, components);
        const std::size_t unit = encoderFrames == 0 ? 360 : 1024;
        // The last need told to the source, or 0 if none was told.
        auto wanted = [&] { return source->wanted.empty() ? 0 : source->wanted.back(); };
        start();
        EXPECT_EQ(wanted(), unit);
        feed(monoSignalBuffer(sine(100, 440, 0.5)));
        // 100 of the unit's frames are staged, so unit − 100 remain.
        EXPECT_EQ(wanted(), unit - 100);
        feed(monoSignalBuffer(sine(unit - 100, 440, 0.5)));  // completes the packet exactly
        EXPECT_EQ(wanted(), unit);

        capturer->setMuted(true);
        loop.runUntilIdle();
        // A need of 1 makes the source hand on every piece at once.
        EXPECT_EQ(wanted(), 1u);
        capturer->setMuted(false);
        loop.runUntilIdle();
        EXPECT_EQ(wanted(), unit);

        capturer->emitTestChime();
        loop.runUntilIdle();
        EXPECT_EQ(wanted(), 1u);
        // The chime lasts 420 ms, so 500 ms is enough for it to end.
        loop.advance(500ms);
        loop.runUntilIdle();
        EXPECT_EQ(wanted(), unit);

        const std::vector<float> silence(480, 0.0f);
        // 30 blocks of 480 reach the 14,400-frame hold.
        for (int i = 0; i < 30; ++i) feed(monoSignalBuffer(silence));  // 14,400: suppressed
        EXPECT_EQ(wanted(), 1u);
        // The padding leaves nothing staged, so a whole unit is needed again.
        feed(monoSignalBuffer(sine(480, 440, 0.5)));  // padded to a boundary, all sent
        EXPECT_EQ(wanted(), unit);
        const std::size_t calls = source->wanted.size();
        feed(monoSignalBuffer(sine(unit, 440, 0.5)));
        EXPECT_EQ(source->wanted.size(), calls) << "an unchanged need is not told again";
    }
}

// In suppressed silence every source block dropped tells the source, by its number, that pure
// silence after it would be dropped here too; sound ends that without a word (the source stops
// by itself once it hands sound on), and a new session takes it back, since its silence counts
// towards the hold again. Blocks from elsewhere tell the source nothing.
TEST_F(CapturerTest, SourceMayDropSilenceAfterBlocksSuppressedHere) {
    auto source = std::make_shared<FakeSource::Record>();
    SoundCastCapturer::Components components;
    components.makeSource = [source](EventLoop&) -> std::unique_ptr<SystemSoundSource> {
        return std::make_unique<FakeSource>(source);
    };
    make(1024, {}, components);
    start();
    // A new session tells the source 0.
    EXPECT_EQ(source->dropAfter, (std::vector<std::uint64_t>{0}));
    auto deliver = [&](SampleBuffer buffer) {
        source->deliver(std::move(buffer));
        loop.runUntilIdle();
    };
    const std::vector<float> silence(480, 0.0f);
    for (int i = 0; i < 29; ++i) deliver(monoSignalBuffer(silence));  // 13,920 frames: sent
    EXPECT_EQ(source->dropAfter.size(), 1u);
    // Source blocks are numbered from 1 on delivery; 30 is the first one suppressed.
    deliver(monoSignalBuffer(silence));  // block 30 reaches 14,400: suppressed
    deliver(monoSignalBuffer(silence));
    EXPECT_EQ(source->dropAfter, (std::vector<std::uint64_t>{0, 30, 31}));
    // A fed buffer bypasses the source, so it has no block number.
    feed(monoSignalBuffer(silence));  // not the source's: no number to give
    EXPECT_EQ(source->dropAfter.size(), 3u);

    deliver(monoSignalBuffer(sine(480, 440, 0.5)));  // block 32: sound again
    // After sound the silence is staged again and counts towards a new hold.
    deliver(monoSignalBuffer(silence));              // staged, not suppressed
    EXPECT_EQ(source->dropAfter.size(), 3u);
    EXPECT_EQ(mutes(), 1u);

    start();
    EXPECT_EQ(source->dropAfter.back(), 0u);
}

TEST_F(CapturerTest, NothingRunsAfterTheCapturerIsGone) {
    make(0);
    start();
    // A chime timer, a queued buffer and a mute change are all pending when the capturer is
    // destroyed.
    capturer->emitTestChime();
    loop.runUntilIdle();
    capturer->enqueueSampleBuffer(monoSignalBuffer(sine(720, 440, 0.5)));
    capturer->setMuted(true);
    const auto before = packets.size();
    capturer.reset();
    loop.advance(1s);
    // None of them sends a packet afterwards.
    EXPECT_EQ(packets.size(), before);
}

}  // namespace
}  // namespace velmora
