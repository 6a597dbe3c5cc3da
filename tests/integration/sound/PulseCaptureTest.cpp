#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "integration/sound/PulseTestSupport.h"
#include "ops/DiagLog.h"
#include "platform/ProcessArgs.h"
#include "platform/SerialQueue.h"
#include "sound/PulseSystemSoundSource.h"
#include "sound/SoundCastCapturer.h"
#include "sound/SoundCastPacket.h"
#include "support/AvDecoder.h"
#include "unit/sound/SoundTestSupport.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class DiagFolder {
  public:
    DiagFolder() {
        dir = fs::temp_directory_path() / ("velmora-pulse-it-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        DiagLog::setDirectoryForTesting(dir);
    }
    ~DiagFolder() {
        DiagLog::flush();
        fs::remove_all(dir);
    }
    std::string text() const {
        DiagLog::flush();
        std::ifstream in(DiagLog::logPath(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

  private:
    fs::path dir;
};

struct Received {
    SoundCastPacket packet;
    Clock::time_point at;
};

// Collects the capturer's packets with their arrival times.
class PacketSink {
  public:
    void attach(SoundCastCapturer& capturer) {
        capturer.setOnPacket([this](Bytes bytes) {
            auto p = SoundCastPacket::unpack(bytes);
            std::lock_guard lock(mutex);
            if (p) packets.push_back({*p, Clock::now()});
        });
    }
    std::vector<Received> snapshot() {
        std::lock_guard lock(mutex);
        return packets;
    }

  private:
    std::mutex mutex;
    std::vector<Received> packets;
};

// The left channel of a run of packets: raw PCM as is, AAC through libavcodec's decoder.
std::vector<float> decodeLeft(const std::vector<Received>& packets) {
    std::vector<float> left;
    testing::AacTestDecoder decoder(testing::AacTestDecoder::lcConfig48kStereo());
    for (const auto& r : packets) {
        const auto& p = r.packet;
        if (p.frameCount == 0) continue;
        if (p.isCompressedAAC()) {
            auto pcm = decoder.decode(p.pcmBytes);
            if (!pcm) continue;
            for (std::size_t i = 0; i < pcm->size(); i += 2) left.push_back((*pcm)[i]);
        } else {
            for (std::size_t i = 0; i + 3 < p.pcmBytes.size(); i += 4) {
                const auto s = static_cast<std::int16_t>(p.pcmBytes[i] | (p.pcmBytes[i + 1] << 8));
                left.push_back(s / 32767.0f);
            }
        }
    }
    return left;
}

// Runs a session on the shared server: 1.5 s of a 1 kHz tone, then 1 s of silence.
void toneThenSilence(bool raw) {
    auto server = test::sharedPulseServer();
    if (!server) GTEST_SKIP() << "no PulseAudio server (PULSE_SERVER); scripts/test starts one";
    DiagFolder diag;
    std::vector<std::string> args{"velmora-teacher"};
    if (raw) args.push_back("--raw-audio");
    ScopedProcessArgs scoped(args);

    SoundCastCapturer capturer;  // the console's own: its queue, AAC, soxr, PulseAudio
    PacketSink sink;
    sink.attach(capturer);
    capturer.startNewSession(false);
    ASSERT_TRUE(test::waitFor([&] {
        return diag.text().find("系統聲音: 錄製 ") != std::string::npos;
    })) << diag.text();

    test::PulsePlayer player(*server, "velmora_null");
    ASSERT_TRUE(player.isOpen());
    ASSERT_TRUE(player.play(1.5, 1000, 0.5));
    player.drain();
    const auto toneEnd = Clock::now();
    // The silence after the tone ends in a mute flush; a loaded machine may deliver it late, so
    // wait for it, then watch that nothing follows it.
    ASSERT_TRUE(test::waitFor([&] {
        auto p = sink.snapshot();
        return !p.empty() && p.back().at > toneEnd && p.back().packet.flags == 0x12;
    }));
    std::this_thread::sleep_for(700ms);
    const auto silenceEnd = Clock::now();
    capturer.stopSession();
    ASSERT_TRUE(test::waitFor([&] {
        auto p = sink.snapshot();
        return !p.empty() && p.back().at > silenceEnd && p.back().packet.flags == 0x12;
    }));

    const auto packets = sink.snapshot();
    std::vector<Received> audio;
    for (const auto& r : packets) {
        if (r.packet.frameCount == 0) continue;
        EXPECT_EQ(r.packet.flags, raw ? 0x11 : 0x18);
        EXPECT_EQ(r.packet.frameCount, raw ? 360 : 1024);
        audio.push_back(r);
    }
    const auto left = decodeLeft(audio);
    ASSERT_GT(left.size(), 48'000u);
    // The tone is there, at 1 kHz, and far above anything else.
    EXPECT_NEAR(test::dominantFrequency(left, 48'000, 100, 10'000), 1000.0, 3.0);
    const double tone = test::tonePower(left, 48'000, 1000);
    EXPECT_GT(tone, 50 * test::tonePower(left, 48'000, 3000));
    EXPECT_GT(tone, 50 * test::tonePower(left, 48'000, 700));

    // After the tone: 300 ms of silence still flow, then exactly one mute flush and nothing
    // more until the stop's own flush.
    std::vector<const Received*> after;
    for (const auto& r : packets) {
        if (r.at > toneEnd + 150ms && r.at <= silenceEnd) after.push_back(&r);
    }
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.back()->packet.flags, 0x12);
    int flushes = 0;
    for (const auto* r : after) flushes += r->packet.flags == 0x12;
    EXPECT_EQ(flushes, 1);
    EXPECT_EQ(packets.back().packet.sequence, after.back()->packet.sequence + 1);
}

TEST(PulseCaptureTest, ToneBecomesAacPacketsThatDecodeTo1kHzAndSilenceOneFlush) {
    toneThenSilence(false);
}

TEST(PulseCaptureTest, ToneBecomesRawPacketsAt1kHzWithRawAudio) {
    toneThenSilence(true);
}

// Blocks of a source as they arrive, with their formats.
class BlockLog {
  public:
    SystemSoundSource::Deliver deliver() {
        return [this](SampleBuffer b) {
            std::lock_guard lock(mutex);
            blocks.push_back(std::move(b));
        };
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return blocks.size();
    }
    std::optional<SampleBuffer> at(std::size_t index) {
        std::lock_guard lock(mutex);
        if (index >= blocks.size()) return std::nullopt;
        return blocks[index];
    }
    std::optional<SampleBuffer> last() {
        std::lock_guard lock(mutex);
        if (blocks.empty()) return std::nullopt;
        return blocks.back();
    }

  private:
    std::mutex mutex;
    std::vector<SampleBuffer> blocks;
};

// A source recording the monitor of a private server's sink "velmora_a" into `blocks`.
class RecordingPulseSource : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!test::PrivatePulseServer::available()) GTEST_SKIP() << "pulseaudio is not installed";
        ASSERT_TRUE(server.start("velmora_a"));
        source.emplace(queue, PulseSystemSoundSource::Options{server.server(), 10ms, 200ms});
        source->start(blocks.deliver());
    }

    DiagFolder diag;
    test::PrivatePulseServer server;
    SerialQueue queue{"velmora.soundcast.capture"};
    BlockLog blocks;
    std::optional<PulseSystemSoundSource> source;  // ends before what it delivers to
};

TEST_F(RecordingPulseSource, FollowsTheDefaultSinkAndRecoversWhenTheServerComesBack) {
    ASSERT_TRUE(test::waitFor([&] { return source->recordedSourceName() == "velmora_a.monitor"; }));
    ASSERT_TRUE(test::waitFor([&] { return blocks.count() > 20; }));
    auto block = blocks.last();
    EXPECT_EQ(block->sampleRate, 48'000);
    EXPECT_EQ(block->channels, 2u);
    EXPECT_EQ(block->bitsPerChannel, 16u);
    EXPECT_FALSE(block->isFloat);
    EXPECT_LE(block->frameCount, 1'440u);  // fragments of about 10 ms

    // Asked for more, the source holds pieces until it has that many.
    source->setFramesWanted(2'048);
    const std::size_t seen = blocks.count();
    ASSERT_TRUE(test::waitFor([&] { return blocks.count() > seen + 3; }));
    block = blocks.last();
    EXPECT_GE(block->frameCount, 2'048u);
    source->setFramesWanted(0);

    // A new default sink with another native format: the source moves to its monitor and
    // records in that format.
    ASSERT_EQ(server.pactl({"load-module", "module-null-sink", "sink_name=velmora_b", "rate=44100",
                            "channels=2", "format=float32le"}),
              0);
    ASSERT_EQ(server.pactl({"set-default-sink", "velmora_b"}), 0);
    ASSERT_TRUE(test::waitFor([&] { return source->recordedSourceName() == "velmora_b.monitor"; }));
    ASSERT_TRUE(test::waitFor([&] {
        auto b = blocks.last();
        return b && b->sampleRate == 44'100 && b->isFloat && b->bitsPerChannel == 32;
    }));

    // The server goes away: one clear line, then reconnection once it is back.
    server.stop();
    ASSERT_TRUE(test::waitFor([&] { return source->recordedSourceName().empty(); }));
    ASSERT_TRUE(test::waitFor([&] {
        return diag.text().find("系統聲音: 與 PulseAudio 伺服器的連線中斷") != std::string::npos;
    }));
    std::this_thread::sleep_for(600ms);  // a few failed retries
    ASSERT_TRUE(server.start("velmora_a"));
    ASSERT_TRUE(test::waitFor([&] { return source->recordedSourceName() == "velmora_a.monitor"; }));
    const std::size_t before = blocks.count();
    ASSERT_TRUE(test::waitFor([&] { return blocks.count() > before + 20; }));
    const std::string log = diag.text();
    EXPECT_NE(log.find("系統聲音: 已重新連接 PulseAudio 伺服器"), std::string::npos);
    std::size_t outageLines = 0;
    for (auto at = log.find("連線中斷"); at != std::string::npos;
         at = log.find("連線中斷", at + 1)) {
        ++outageLines;
    }
    EXPECT_EQ(outageLines, 1u) << log;  // not one per retry

    source->stop();
    const std::size_t stopped = blocks.count();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(blocks.count(), stopped);
    EXPECT_EQ(source->recordedSourceName(), "");
}

// An idle sink renders pure digital silence. Once the consumer has judged every block handed
// on and drops silence, the source drops those pieces too; sound goes on at once, and the
// silence after it goes on again until the consumer asks anew. A request about an older block
// (sound may have gone on since) drops nothing.
TEST_F(RecordingPulseSource, DropsPureSilenceOnlyAfterTheLastBlockHandedOn) {
    ASSERT_TRUE(test::waitFor([&] { return blocks.count() > 10; }));

    source->dropSilenceAfter(blocks.count() - 1);  // stale: silence still goes on
    std::size_t seen = blocks.count();
    ASSERT_TRUE(test::waitFor([&] { return blocks.count() > seen + 5; }));

    // Blocks keep coming while the request is being made, so it may miss a few times.
    ASSERT_TRUE(test::waitFor([&] {
        const std::size_t now = blocks.count();
        source->dropSilenceAfter(now);
        std::this_thread::sleep_for(100ms);
        return blocks.count() == now;
    }));
    seen = blocks.count();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(blocks.count(), seen) << "pure silence is dropped";

    test::PulsePlayer player(server.server(), "velmora_a");
    ASSERT_TRUE(player.isOpen());
    ASSERT_TRUE(player.play(0.2, 1000, 0.5));
    player.drain();
    ASSERT_TRUE(test::waitFor([&] { return blocks.count() > seen; }));
    const auto first = blocks.at(seen);  // the first piece with sound goes on as it is
    ASSERT_TRUE(first);
    EXPECT_TRUE(std::any_of(first->planes[0].begin(), first->planes[0].end(),
                            [](std::uint8_t b) { return b != 0; }));
    // The silence after the tone goes on again: the consumer has not judged the tone yet.
    seen = blocks.count();
    ASSERT_TRUE(test::waitFor([&] { return blocks.count() > seen + 10; }));
    source->stop();
}

TEST(PulseSourceTest, NoServerIsLoggedOnceAndRetried) {
    DiagFolder diag;
    SerialQueue queue("velmora.soundcast.capture");
    PulseSystemSoundSource source(queue, {"unix:/nonexistent/velmora/pulse", 10ms, 50ms});
    BlockLog blocks;
    source.start(blocks.deliver());
    std::this_thread::sleep_for(400ms);
    source.stop();
    const std::string log = diag.text();
    std::size_t lines = 0;
    for (auto at = log.find("沒有可用的 PulseAudio 伺服器"); at != std::string::npos;
         at = log.find("沒有可用的 PulseAudio 伺服器", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 1u) << log;
    EXPECT_EQ(blocks.count(), 0u);
}

}  // namespace
}  // namespace velmora
