// When the viewer plays each sound block: the playout clock's delay (the picture's, never less
// than the sound's arrival delay, the output's latency and a margin) and the jitter buffer's play,
// wait or drop rule; and the line shown for a command the student does not carry out.

#include <gtest/gtest.h>

#include "CommandNotice.h"
#include "PlayoutClock.h"
#include "SoundJitterBuffer.h"

namespace velmora {
namespace {

constexpr std::uint64_t ms = 1000;

SoundBlock block(std::uint64_t captureUs, int frames = 480) {
    return SoundBlock{captureUs, std::vector<float>(static_cast<std::size_t>(frames) * 2, 0.5f)};
}

TEST(PlayoutClockTest, SoundFollowsThePictureButNeverComesBeforeItCanArrive) {
    PlayoutClock clock;
    const std::uint64_t t0 = 100'000 * ms;
    EXPECT_FALSE(clock.soundDelayUs(t0));  // nothing heard yet
    clock.soundArrived(t0, t0 + 10 * ms);
    clock.soundArrived(t0 + 20 * ms, t0 + 45 * ms);  // a later one with more delay
    // No picture: the smallest arrival delay and the margin.
    EXPECT_EQ(clock.soundDelayUs(t0 + 50 * ms), 10 * ms + PlayoutClock::jitterMarginUs);

    // Pictures shown 80 ms after their stamps: sound waits as long.
    for (int i = 0; i < 4; ++i)
        clock.picturePresented(t0 + i * 33 * ms, t0 + i * 33 * ms + 80 * ms);
    EXPECT_EQ(clock.pictureDelayUs(t0 + 200 * ms), 80 * ms);
    EXPECT_EQ(clock.soundDelayUs(t0 + 200 * ms), 80 * ms);
    // A picture delay below what sound needs is not followed.
    PlayoutClock quick;
    quick.soundArrived(t0, t0 + 30 * ms);
    quick.picturePresented(t0, t0 + 5 * ms);
    EXPECT_EQ(quick.soundDelayUs(t0 + 10 * ms), 30 * ms + PlayoutClock::jitterMarginUs);
    // Nor one below what the sound output holds on top of that.
    quick.outputLatency(25 * ms, t0 + 10 * ms);
    quick.outputLatency(40 * ms, t0 + 20 * ms);
    EXPECT_EQ(quick.soundDelayUs(t0 + 20 * ms), 55 * ms + PlayoutClock::jitterMarginUs);

    // The broadcast's pictures stopped: after a second sound goes by itself again.
    const std::uint64_t later = t0 + 99 * ms + 80 * ms + PlayoutClock::pictureMemoryUs + 1;
    EXPECT_FALSE(clock.pictureDelayUs(later));
    EXPECT_EQ(clock.soundDelayUs(later), 10 * ms + PlayoutClock::jitterMarginUs);
}

TEST(PlayoutClockTest, ThePictureDelayIsSmoothedAndArrivalsAreForgottenAfterTwoWindows) {
    constexpr std::uint64_t window = PlayoutClock::arrivalWindowUs;
    constexpr std::int64_t margin = PlayoutClock::jitterMarginUs;
    PlayoutClock clock;
    const std::uint64_t t0 = 5'000 * ms;
    clock.picturePresented(t0, t0 + 40 * ms);
    clock.picturePresented(t0, t0 + 120 * ms);  // one slow picture moves it by an eighth
    EXPECT_EQ(clock.pictureDelayUs(t0 + 130 * ms), 50 * ms);

    PlayoutClock sound;
    sound.soundArrived(t0, t0 + 5 * ms);  // a lucky early block
    sound.soundArrived(t0 + window, t0 + window + 30 * ms);
    EXPECT_EQ(sound.soundDelayUs(t0 + window), 5 * ms + margin);  // still in the last window
    sound.soundArrived(t0 + 2 * window, t0 + 2 * window + 30 * ms);
    EXPECT_EQ(sound.soundDelayUs(t0 + 2 * window), 30 * ms + margin);
}

TEST(SoundJitterBufferTest, PlaysWaitsOrDropsByTheBlocksTurn) {
    using Action = SoundJitterBuffer::Action;
    constexpr std::int64_t tolerance = SoundJitterBuffer::toleranceUs;
    const std::uint64_t capture = 1'000'000;
    const std::int64_t delay = 60'000;
    const std::uint64_t due = capture + delay;
    struct Case {
        const char* name;
        std::uint64_t captureUs;
        std::uint64_t heardAtUs;
        std::optional<std::int64_t> delayUs;
        Action action;
        int silenceFrames;
    };
    const Case cases[] = {
        {"on time", capture, due, delay, Action::play, 0},
        {"early within the tolerance", capture, due - tolerance, delay, Action::play, 0},
        {"late within a frame", capture, due + SoundJitterBuffer::lateToleranceUs, delay,
         Action::play, 0},
        {"just past the tolerance early: silence first", capture, due - tolerance - 1, delay,
         Action::silence, 480},
        {"far early: silence in 10 ms slices", capture, due - 200'000, delay, Action::silence, 480},
        {"more than a frame late: dropped", capture, due + SoundJitterBuffer::lateToleranceUs + 1,
         delay, Action::drop, 0},
        {"no stamp: at once", 0, due + 500'000, delay, Action::play, 0},
        {"no delay known yet: at once", capture, due - 200'000, std::nullopt, Action::play, 0},
    };
    for (const Case& c : cases) {
        SoundJitterBuffer buffer;
        buffer.push(block(c.captureUs));
        const auto decision = buffer.decide(c.heardAtUs, c.delayUs);
        EXPECT_EQ(decision.action, c.action) << c.name;
        EXPECT_EQ(decision.silenceFrames, c.silenceFrames) << c.name;
    }
}

TEST(SoundJitterBufferTest, AFullBufferDropsItsOldestBlocks) {
    SoundJitterBuffer buffer;
    for (std::size_t i = 0; i < SoundJitterBuffer::capacity; ++i)
        EXPECT_TRUE(buffer.push(block(i + 1)));
    EXPECT_FALSE(buffer.push(block(9999)));
    EXPECT_EQ(buffer.size(), SoundJitterBuffer::capacity);
    EXPECT_EQ(buffer.bufferedFrames(), SoundJitterBuffer::capacity * 480);
    EXPECT_EQ(buffer.pop().captureUs, 2u);  // the first went
}

TEST(CommandNoticeTest, SaysWhatARealStudentWouldDoAndNeverShowsThePassword) {
    const auto notice = [](CommandType type, std::optional<std::string> payload) {
        return commandNotice(CommandMessage(type, "", "", std::move(payload)));
    };
    EXPECT_EQ(notice(CommandType::shutdown, std::nullopt), "老師要求關機（參考學生端不會關機）");
    EXPECT_EQ(notice(CommandType::setBrightness, "0.50"), "老師要求將亮度設為 50%");
    EXPECT_EQ(notice(CommandType::setBrightness, "bright"), "老師要求將亮度設為 ?");
    EXPECT_EQ(notice(CommandType::launchApp, "com.apple.Safari\n<b>"),
              "老師要求開啟應用程式：com.apple.Safari <b>");
    // A long name is cut at a character boundary.
    const auto cut = notice(CommandType::launchApp, std::string(95, 'a') + "安安");
    EXPECT_EQ(*cut, "老師要求開啟應用程式：" + std::string(95, 'a'));
    const auto password = notice(CommandType::setAdminPassword, "hunter2-secret");
    ASSERT_TRUE(password);
    EXPECT_EQ(password->find("hunter2"), std::string::npos);
    EXPECT_TRUE(notice(CommandType::deleteAllFiles, std::nullopt));
    for (CommandType quiet : {CommandType::lock, CommandType::unlock, CommandType::ping,
                              CommandType::streamStart, CommandType::relayAssign}) {
        EXPECT_FALSE(notice(quiet, std::nullopt)) << rawValue(quiet);
    }
}

}  // namespace
}  // namespace velmora
