// The velmora-student program decoding what a console-side connection sends it: real H.264
// frames from the console's encoder in "VLT2" tier packets and "VLFR" wire frames, and sound
// packets of each kind; frames it cannot decode make it ask for a key frame.

#include "StudentTestSupport.h"
#include "media/WireFrame.h"

namespace velmora::testing {
namespace {

class StudentDecodeTest : public StudentConsoleTest {
  protected:
    // Two key frames (0 and 20) in 40 frames of 320 x 240.
    static const std::vector<ClipFrame>& clip() {
        static const std::vector<ClipFrame> frames = encodeClip(320, 240, 40, 20);
        return frames;
    }
};

TEST_F(StudentDecodeTest, DecodesEveryFrameOfBothRoadsAndEverySoundPacket) {
    ASSERT_EQ(clip().size(), 40u);
    StudentProcess student({"--bind", "127.0.0.1"});
    Client console = consoleTo(student);
    for (std::uint32_t i = 0; i < clip().size(); ++i) sendTier(console, student, clip()[i], i);
    for (const auto& frame : clip()) sendWire(console, student, frame.vlhv);
    std::size_t soundSent = 0;
    std::uint64_t samplesSent = 0;
    for (SoundKind kind : {SoundKind::pcm, SoundKind::aacLC, SoundKind::aacELD}) {
        for (auto& packet : soundPackets(kind, 12, static_cast<std::uint16_t>(kind) + 1)) {
            samplesSent += static_cast<std::uint64_t>(SoundCastPacket::unpack(packet)->frameCount);
            console.connection.sendSoundCast(std::move(packet));
            ++soundSent;
        }
    }
    ASSERT_EQ(soundSent, 36u);

    ASSERT_TRUE(student.waitFor([&](const nlohmann::json& s) {
        return statusNumber(s, {"decode", "framesDecoded"}) == 80 &&
               statusNumber(s, {"decode", "soundDecoded"}) +
                       statusNumber(s, {"decode", "soundDecodeErrors"}) ==
                   soundSent;
    })) << student.status().dump();
    const nlohmann::json decode = student.status()["decode"];
    EXPECT_EQ(decode["enabled"], true);
    EXPECT_EQ(decode["decodeErrors"], 0);
    EXPECT_EQ(decode["framesSkipped"], 0);
    EXPECT_EQ(decode["soundDecodeErrors"], 0);
    EXPECT_EQ(decode["keyframeRequests"], 0);
    for (const char* road : {"vlt2.primary", "vlfr"}) {
        EXPECT_EQ(decode["roads"][road]["decoded"], 40) << road;
        EXPECT_EQ(decode["roads"][road]["width"], 320) << road;
        EXPECT_EQ(decode["roads"][road]["height"], 240) << road;
    }
    EXPECT_EQ(decode["soundSamples"], samplesSent);
    EXPECT_EQ(keyframeRequests(console.probe), 0u);
}

TEST_F(StudentDecodeTest, AFrameLostOnTheWayAsksForAKeyFrameOncePerInterval) {
    StudentProcess student({"--bind", "127.0.0.1"});
    Client console = consoleTo(student);
    for (std::uint32_t i = 0; i < 10; ++i) sendTier(console, student, clip()[i], i);
    // Frame 10 never arrives: 11 to 19 refer to it.
    const auto lossAt = std::chrono::steady_clock::now();
    for (std::uint32_t i = 11; i < 20; ++i) sendTier(console, student, clip()[i], i);
    ASSERT_TRUE(student.waitForNumber({"decode", "framesSkipped"}, 9));
    ASSERT_TRUE(waitUntil([&] { return keyframeRequests(console.probe) >= 1; }));
    const auto burst = std::chrono::steady_clock::now() - lossAt;
    if (burst < std::chrono::milliseconds(1400)) {
        // Nine undecodable frames within one interval: one request.
        EXPECT_EQ(keyframeRequests(console.probe), 1u);
    }

    // The key frame (20) ends the wait; everything after it decodes again.
    for (std::uint32_t i = 20; i < 30; ++i) sendTier(console, student, clip()[i], i);
    ASSERT_TRUE(student.waitForNumber({"decode", "framesDecoded"}, 20)) << student.status();
    const nlohmann::json decode = student.status()["decode"];
    EXPECT_EQ(decode["framesDecoded"], 20);
    EXPECT_EQ(decode["framesSkipped"], 9);
    EXPECT_EQ(decode["decodeErrors"], 0);
    EXPECT_EQ(decode["keyframeRequests"], keyframeRequests(console.probe));
    EXPECT_EQ(student.status()["vlt2"]["sequenceGaps"], 1);
}

TEST_F(StudentDecodeTest, AsksAgainAfterTheIntervalAndOnADamagedKeyFrame) {
    StudentProcess student({"--bind", "127.0.0.1"});
    Client console = consoleTo(student);
    // A delta before any key frame cannot be decoded.
    const auto firstSent = std::chrono::steady_clock::now();
    sendWire(console, student, clip()[1].vlhv);
    ASSERT_TRUE(waitUntil([&] { return keyframeRequests(console.probe) == 1; }));
    // Still no key frame once the interval is over: it asks again.
    ASSERT_TRUE(waitUntil([&] {
        sendWire(console, student, clip()[2].vlhv);
        return keyframeRequests(console.probe) == 2;
    }));
    EXPECT_GE(std::chrono::steady_clock::now() - firstSent, std::chrono::milliseconds(1500));

    // A key frame the decoder refuses counts as an error and asks once more (after the interval).
    const Bytes damaged = MediaPayload::packH264Frame(Bytes{0, 0, 0, 8, 0x65, 1, 2, 3, 4, 5, 6, 7},
                                                      true, std::nullopt, std::nullopt);
    sendWire(console, student, damaged);
    ASSERT_TRUE(student.waitForNumber({"decode", "decodeErrors"}, 1)) << student.status();
    ASSERT_TRUE(waitUntil([&] {
        sendWire(console, student, clip()[3].vlhv);
        return keyframeRequests(console.probe) == 3;
    }));
    // A good key frame and the frames after it decode.
    for (int i = 0; i < 5; ++i) sendWire(console, student, clip()[i].vlhv);
    ASSERT_TRUE(student.waitForNumber({"decode", "framesDecoded"}, 5)) << student.status();
    EXPECT_EQ(student.status()["decode"]["decodeErrors"], 1);
}

TEST_F(StudentDecodeTest, WithoutDecodingItOnlyCounts) {
    StudentProcess student({"--bind", "127.0.0.1", "--no-decode"});
    Client console = consoleTo(student);
    for (std::uint32_t i = 1; i < 4; ++i) sendTier(console, student, clip()[i], i);
    const nlohmann::json status = student.status();
    EXPECT_EQ(status["vlt2"]["count"], 3);
    EXPECT_EQ(status["decode"]["enabled"], false);
    EXPECT_EQ(status["decode"]["framesDecoded"], 0);
    EXPECT_EQ(status["decode"]["keyframeRequests"], 0);
}

TEST_F(StudentDecodeTest, ShowsTheDecodedPictureInAWindow) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display (Xvfb)";
    auto viewer = StudentProcess::viewer({"--bind", "127.0.0.1", "--no-sound"});
    StudentProcess& student = *viewer;
    Client console = consoleTo(student);
    for (std::uint32_t i = 0; i < 5; ++i) sendTier(console, student, clip()[i], i);
    ASSERT_TRUE(student.waitForNumber({"view", "presented"}, 1)) << student.process().output();
    EXPECT_EQ(student.process().terminate(), 0) << student.process().output();
}

}  // namespace
}  // namespace velmora::testing
