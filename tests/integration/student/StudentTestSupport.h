#pragma once

// Driving real velmora-student processes from a test: the program with a status file whose
// JSON counters the test waits on, real H.264 frames from the console's own encoder, and real
// sound packets (raw PCM, AAC-LC, AAC-ELD). The status fields are listed in student/README.md.

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>

#include "capture/H264Encoder.h"
#include "capture/VideoFrame.h"
#include "integration/net/NetTestSupport.h"
#include "media/MediaPayload.h"
#include "media/RelayFramePacket.h"
#include "platform/VirtualEventLoop.h"
#include "sound/SoundCastAACEncoder.h"
#include "sound/SoundCastPacket.h"
#include "support/TestPictures.h"
#include "support/Tone.h"

namespace velmora::testing {

/// One frame as the console's encoder output hands it on: a "VLHV" encoded video frame.
struct ClipFrame {
    Bytes vlhv;
    bool key = false;
};

/// The picture of frame `index` of a clip.
using PictureMaker = std::function<std::shared_ptr<VideoFrame>(int width, int height, int index)>;

/// Real H.264 from the console's encoder: `count` frames, a key frame every `keyEvery` frames
/// (the first is always one), each packed as the broadcaster packs it; the pictures are
/// clipPicture's unless `picture` draws them.
inline std::vector<ClipFrame> encodeClip(int width, int height, int count, int keyEvery,
                                         bool noisy = false, int bitrate = 1'000'000,
                                         PictureMaker picture = {}) {
    if (!picture) {
        picture = [noisy](int w, int h, int index) { return clipPicture(w, h, index, noisy); };
    }
    auto clock = std::make_shared<VirtualEventLoop>();
    H264Encoder encoder("velmora.clip", clock);
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<ClipFrame> frames;
    encoder.start(width, height, 30, bitrate, 1000.0,
                  [&](Bytes unit, bool key, std::optional<Bytes> sps, std::optional<Bytes> pps) {
                      Bytes vlhv = MediaPayload::packH264Frame(unit, key, sps, pps);
                      std::lock_guard lock(mutex);
                      frames.push_back({std::move(vlhv), key});
                      changed.notify_all();
                  });
    for (int i = 0; i < count; ++i) {
        if (i > 0 && i % keyEvery == 0) {
            clock->advance(std::chrono::seconds(1));  // past the spacing of forced key frames
            encoder.requestKeyframe();
        }
        encoder.encode(picture(width, height, i));
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(20),
                         [&] { return frames.size() == static_cast<std::size_t>(i) + 1; });
    }
    encoder.stop();
    return frames;
}

/// A whole "VLT2" tier packet of a clip frame.
inline Bytes tierPacketOf(const ClipFrame& frame, std::uint32_t seq,
                          StreamTier tier = StreamTier::primary) {
    return RelayFramePacket::pack(tier, seq, RelayFramePacket::nowMicros(), frame.vlhv);
}

enum class SoundKind { pcm, aacLC, aacELD };

/// `count` sound packets of a 440 Hz tone as the console sends them (time-stamped).
inline std::vector<Bytes> soundPackets(SoundKind kind, int count, std::uint16_t streamID) {
    std::vector<Bytes> packets;
    std::unique_ptr<SoundCastAACEncoder> encoder;
    if (kind != SoundKind::pcm) {
        encoder =
            SoundCastAACEncoder::make(kind == SoundKind::aacLC ? SoundCastAACEncoder::Mode::aacLC
                                                               : SoundCastAACEncoder::Mode::aacELD);
    }
    const int frames = encoder ? encoder->framesPerPacket() : SoundCastPacket::chunkFrames;
    std::uint32_t sequence = 0;
    for (int block = 0; packets.size() < static_cast<std::size_t>(count) && block < 4 * count;
         ++block) {
        std::vector<std::int16_t> pcm(static_cast<std::size_t>(frames) * 2);
        for (int i = 0; i < frames; ++i) {
            const double t = static_cast<double>(block * frames + i) / 48'000.0;
            const auto sample = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * t));
            pcm[2 * static_cast<std::size_t>(i)] = sample;
            pcm[2 * static_cast<std::size_t>(i) + 1] = sample;
        }
        const std::uint64_t now = RelayFramePacket::nowMicros();
        if (!encoder) {
            packets.push_back(SoundCastPacket::pack(streamID, sequence++, frames,
                                                    SoundCastPacket::flagPCM, pcm, now));
            continue;
        }
        // The encoder may hold the first blocks back (its delay): only units become packets.
        if (auto unit = encoder->encodeFrame(pcm, frames)) {
            packets.push_back(SoundCastPacket::packEncoded(streamID, sequence++, frames,
                                                           encoder->packetFlag(), now, *unit));
        }
    }
    return packets;
}

/// A number in the status JSON by its path ("decode", "roads", "vlfr", "decoded"); 0 when
/// absent.
inline std::uint64_t statusNumber(const nlohmann::json& status,
                                  std::initializer_list<std::string_view> path) {
    const nlohmann::json* node = &status;
    for (std::string_view key : path) {
        if (!node->is_object()) return 0;
        auto it = node->find(std::string(key));
        if (it == node->end()) return 0;
        node = &*it;
    }
    return node->is_number() ? node->get<std::uint64_t>() : 0;
}

/// A sound packet as if captured now: its stamp replaced by the current monotonic time.
inline Bytes restamped(ByteSpan packet) {
    const auto p = SoundCastPacket::unpack(packet);
    const std::uint8_t flags = p->flags & ~SoundCastPacket::flagTimestamped;
    const std::uint64_t now = RelayFramePacket::nowMicros();
    if (p->isCompressedAAC()) {
        return SoundCastPacket::packEncoded(p->streamID, p->sequence, p->frameCount, flags, now,
                                            p->pcmBytes);
    }
    std::vector<std::int16_t> samples(p->pcmBytes.size() / 2);
    std::memcpy(samples.data(), p->pcmBytes.data(), samples.size() * 2);
    return SoundCastPacket::pack(p->streamID, p->sequence, p->frameCount, flags, samples, now);
}

/// A velmora-student process with its status file (rewritten every 20 ms). `prefix` runs it
/// through another program first ("ip netns exec NAME").
class StudentProcess {
  public:
    explicit StudentProcess(std::vector<std::string> arguments,
                            std::vector<std::string> prefix = {}) {
        static std::atomic<int> serial{0};
        statusPath = std::filesystem::temp_directory_path() /
                     ("velmora-student-" + std::to_string(::getpid()) + "-" +
                      std::to_string(serial++) + ".json");
        std::filesystem::remove(statusPath);
        std::vector<std::string> all = std::move(prefix);
        all.insert(all.end(), {VELMORA_STUDENT_PROGRAM, "--port", "0", "--no-advertise",
                               "--status-file", statusPath.string(), "--status-interval", "20"});
        all.insert(all.end(), arguments.begin(), arguments.end());
        child = std::make_unique<ChildProcess>(all, "");
    }
    ~StudentProcess() {
        child.reset();
        std::filesystem::remove(statusPath);
    }

    /// The latest status; null before the first one.
    nlohmann::json status() const {
        std::ifstream in(statusPath);
        std::string line;
        if (!std::getline(in, line)) return nullptr;
        auto json = nlohmann::json::parse(line, nullptr, false);
        return json.is_discarded() ? nlohmann::json(nullptr) : json;
    }

    /// Waits until the status satisfies `condition`.
    bool waitFor(const std::function<bool(const nlohmann::json&)>& condition,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        return waitUntil(
            [&] {
                const auto json = status();
                return !json.is_null() && condition(json);
            },
            timeout);
    }
    bool waitForNumber(std::initializer_list<std::string_view> path, std::uint64_t atLeast,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        return waitFor([&](const nlohmann::json& s) { return statusNumber(s, path) >= atLeast; },
                       timeout);
    }

    /// The listening port, once the program runs (0 when it did not start).
    std::uint16_t port() const {
        if (!waitFor([](const nlohmann::json& s) { return s.contains("port"); })) return 0;
        return status()["port"].get<std::uint16_t>();
    }

    ChildProcess& process() { return *child; }

    /// A student with --view (and `arguments`). SDL loads the graphics driver at run time and
    /// unloads it before the exit, so a leak checker can name nothing it keeps: the viewer runs
    /// without one (the tests without --view check the student's own code).
    static std::unique_ptr<StudentProcess> viewer(std::vector<std::string> arguments) {
        const char* leakOptions = std::getenv("LSAN_OPTIONS");
        const std::string saved = leakOptions != nullptr ? leakOptions : "";
        ::setenv("LSAN_OPTIONS", "detect_leaks=0", 1);
        arguments.insert(arguments.begin(), "--view");
        auto student = std::make_unique<StudentProcess>(std::move(arguments));
        if (leakOptions != nullptr) {
            ::setenv("LSAN_OPTIONS", saved.c_str(), 1);
        } else {
            ::unsetenv("LSAN_OPTIONS");
        }
        return student;
    }

  private:
    std::filesystem::path statusPath;
    std::unique_ptr<ChildProcess> child;
};

/// Tests that speak to velmora-student processes as a console does, over a connection of
/// their own.
class StudentConsoleTest : public NetTest {
  protected:
    /// A started console-side connection to the student, greeted and told a stream starts.
    Client consoleTo(const StudentProcess& student) {
        const std::uint16_t port = student.port();
        EXPECT_NE(port, 0);
        Client client =
            connectionTo(PeerEndpoint::hostPort("127.0.0.1", port), parametersFor(std::nullopt));
        client.connection.start();
        client.connection.send(CommandMessage::hello(PeerNodeRole::teacher, "teacher-1", "老師"));
        client.connection.send(
            CommandMessage(CommandType::streamStart, "teacher-1", "老師", std::string("unicast")));
        EXPECT_TRUE(student.waitForNumber({"commands", "byType", "streamStart"}, 1));
        return client;
    }

    /// Sends one frame and waits until the student has it, so no send limit drops any.
    static void sendTier(const Client& client, const StudentProcess& student,
                         const ClipFrame& frame, std::uint32_t seq) {
        const auto before = statusNumber(student.status(), {"vlt2", "count"});
        client.connection.sendPrepackedFrame(tierPacketOf(frame, seq), frame.key, true);
        ASSERT_TRUE(student.waitForNumber({"vlt2", "count"}, before + 1)) << "frame " << seq;
    }
    static void sendWire(const Client& client, const StudentProcess& student, ByteSpan vlhv) {
        const auto before = statusNumber(student.status(), {"vlfr", "count"});
        client.connection.sendFrame(vlhv);
        ASSERT_TRUE(student.waitForNumber({"vlfr", "count"}, before + 1));
    }

    static std::size_t keyframeRequests(const ConnectionProbe& probe) {
        std::size_t count = 0;
        for (const auto& message : probe.received()) {
            if (message.type == CommandType::requestKeyframe) ++count;
        }
        return count;
    }
};

}  // namespace velmora::testing
