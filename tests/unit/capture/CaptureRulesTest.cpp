/*
 * Checks the broadcast quality enum's raw values, labels and parsing, and the broadcaster's static
 * sizing rules. These cover capture size and frame rate from native size, quality, peer count and
 * multicast; the target bit rate for a size; and the secondary stream size. Every case pins an
 * exact integer and carries a name, so moving any threshold shows up as a named failure.
 */
#include <gtest/gtest.h>

#include "capture/BroadcastQuality.h"
#include "capture/ScreenBroadcaster.h"

namespace velmora {
namespace {

using Q = BroadcastQuality;

TEST(BroadcastQualityTest, RawValuesAndLabels) {
    struct Case {
        Q quality;
        std::string_view raw;
        std::string_view label;
    } cases[] = {{Q::auto_, "auto", "自動"},
                 {Q::low, "low", "低"},
                 {Q::mid, "mid", "中"},
                 {Q::high, "high", "高"}};
    // The count must match before the indexed loop. This also fixes the order of
    // allBroadcastQualities to the table's order.
    ASSERT_EQ(std::size(cases), allBroadcastQualities.size());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(allBroadcastQualities[i], cases[i].quality);
        EXPECT_EQ(rawValue(cases[i].quality), cases[i].raw);
        EXPECT_EQ(label(cases[i].quality), cases[i].label);
        EXPECT_EQ(broadcastQualityFromRawValue(cases[i].raw), cases[i].quality);
    }
    // Parsing is case-sensitive, and the empty string is not a quality.
    EXPECT_FALSE(broadcastQualityFromRawValue("Auto"));
    EXPECT_FALSE(broadcastQualityFromRawValue(""));
}

// The worked examples: capture size and frame rate, then the bit rate for that size.
TEST(CaptureRulesTest, WorkedExamples) {
    struct Case {
        const char* name;
        int nativeWidth, nativeHeight;
        Q quality;
        int peers;
        bool multicast;
        ScreenBroadcaster::CaptureDimensions capture;
        int bitrate;  // 0: not part of the example
    } cases[] = {
        {"3024x1964 high, 1 unicast", 3024, 1964, Q::high, 1, false, {2560, 1662, 60}, 22'000'000},
        {"3024x1964 auto, 8 unicast", 3024, 1964, Q::auto_, 8, false, {1920, 1246, 30}, 7'500'000},
        {"5120x2880 auto, multicast 30",
         5120,
         2880,
         Q::auto_,
         30,
         true,
         {2560, 1440, 30},
         9'000'000},
        {"1920x1080 low, 30 unicast", 1920, 1080, Q::low, 30, false, {1280, 720, 20}, 1'422'222},
        {"1280x800 mid", 1280, 800, Q::mid, 1, false, {1280, 800, 30}, 0},
        {"2560x1600 high, 15 unicast", 2560, 1600, Q::high, 15, false, {1920, 1200, 24}, 0},
        // Load adaptation on a 3024x1964 display at auto.
        {"4 unicast", 3024, 1964, Q::auto_, 4, false, {2560, 1662, 30}, 0},
        {"5 unicast", 3024, 1964, Q::auto_, 5, false, {1920, 1246, 30}, 0},
        {"6 unicast", 3024, 1964, Q::auto_, 6, false, {1920, 1246, 30}, 10'000'000},
        {"7 unicast", 3024, 1964, Q::auto_, 7, false, {1920, 1246, 30}, 8'571'428},
    };
    // In the unicast rows the expected rates fit a 60 Mbit/s total split between the peers. Six
    // peers get 10,000,000 and seven get 8,571,428 (truncated), while eight peers get 7,500,000.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto capture = ScreenBroadcaster::computeCaptureDimensions(c.nativeWidth, c.nativeHeight,
                                                                   c.quality, c.peers, c.multicast);
        EXPECT_EQ(capture, c.capture);
        if (c.bitrate) {
            EXPECT_EQ(
                ScreenBroadcaster::computeTargetBitrate(capture.width, capture.height, capture.fps,
                                                        c.quality, c.peers, c.multicast),
                c.bitrate);
        }
    }
}

// On a 3840x2160 display these rows fix each quality's width cap and where the frame rate drops
// with peer count. Auto gives 2560 up to 4 peers, then 1920, with 24 fps from 13 peers. Low gives
// 1280 with 20 fps from 25 peers. Mid gives 1920 with 24 fps from 17 peers. High gives 2560 at 60
// fps up to 2 peers, 30 fps up to 4, then 1920 with 24 fps from 13. The multicast rows with 40
// peers keep 30 fps.
TEST(CaptureRulesTest, PresetTable) {
    struct Case {
        Q quality;
        int peers;
        bool multicast;
        int width;  // on a 3840x2160 display: the preset's width cap
        int fps;
    } cases[] = {
        {Q::auto_, 40, true, 2560, 30},  {Q::auto_, 4, false, 2560, 30},
        {Q::auto_, 12, false, 1920, 30}, {Q::auto_, 13, false, 1920, 24},
        {Q::low, 40, true, 1280, 24},    {Q::low, 24, false, 1280, 24},
        {Q::low, 25, false, 1280, 20},   {Q::mid, 40, true, 1920, 30},
        {Q::mid, 16, false, 1920, 30},   {Q::mid, 17, false, 1920, 24},
        {Q::high, 40, true, 2560, 30},   {Q::high, 2, false, 2560, 60},
        {Q::high, 3, false, 2560, 30},   {Q::high, 4, false, 2560, 30},
        {Q::high, 5, false, 1920, 30},   {Q::high, 12, false, 1920, 30},
        {Q::high, 13, false, 1920, 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << rawValue(c.quality) << " " << c.peers << (c.multicast ? " multicast" : ""));
        auto capture = ScreenBroadcaster::computeCaptureDimensions(3840, 2160, c.quality, c.peers,
                                                                   c.multicast);
        EXPECT_EQ(capture.width, c.width);
        EXPECT_EQ(capture.fps, c.fps);
    }
}

// On 5120x1440 at mid, the 1920 width cap alone would give 1920x540. The height is held at 1080,
// so the width becomes 3840. Low has no such hold and gives 1280x360. Results are rounded down to
// even numbers and never go below 640x360, even for a zero-sized display.
TEST(CaptureRulesTest, SizeEdges) {
    struct Case {
        const char* name;
        int w, h;
        Q quality;
        ScreenBroadcaster::CaptureDimensions expected;
    } cases[] = {
        // 1080p protection keeps 1080 lines on a wide display even past the width cap.
        {"ultrawide mid keeps 1080 lines", 5120, 1440, Q::mid, {3840, 1080, 30}},
        {"ultrawide low has no protection", 5120, 1440, Q::low, {1280, 360, 24}},
        {"odd sizes become even", 1281, 721, Q::high, {1280, 720, 60}},
        {"tiny display is never below 640x360", 100, 50, Q::high, {640, 360, 60}},
        {"zero size", 0, 0, Q::auto_, {640, 360, 30}},
        {"exactly 1920x1080 auto", 1920, 1080, Q::auto_, {1920, 1080, 30}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ScreenBroadcaster::computeCaptureDimensions(c.w, c.h, c.quality, 1, false),
                  c.expected);
    }
}

// The expected values fit base rates at 1920x1080 of 3.2 Mbit/s for low, 6.5 for mid, 10.5 for
// auto and 14 for high. The base is scaled by pixels / (1920 x 1080), clamped to 0.4 to 2.4. For
// 640x360 that factor is 0.111, raised to 0.4, so mid gets 2.6 Mbit/s. At 60 fps only high and
// auto get a boost, shown by 14 x 1.35 = 18.9. The unicast peer share is floored at 800 kbit/s,
// and zero peers count as one.
TEST(CaptureRulesTest, BitrateRules) {
    struct Case {
        const char* name;
        int w, h, fps;
        Q quality;
        int peers;
        bool multicast;
        int expected;
    } cases[] = {
        {"pixel factor floor 0.4", 640, 360, 30, Q::mid, 1, false, 2'600'000},
        {"quality floor wins", 640, 360, 30, Q::low, 1, false, 1'280'000},
        {"pixel factor ceiling 2.4", 5120, 2880, 30, Q::mid, 1, false, 15'600'000},
        {"unicast ceiling 22 Mbit/s", 3840, 2160, 60, Q::high, 1, false, 22'000'000},
        {"high frame-rate boost only at auto and high", 1920, 1080, 60, Q::mid, 1, false,
         6'500'000},
        {"boost at high", 1920, 1080, 60, Q::high, 1, false, 18'900'000},
        {"no boost at 30", 1920, 1080, 30, Q::high, 1, false, 14'000'000},
        {"multicast cap", 3840, 2160, 30, Q::high, 40, true, 12'000'000},
        {"multicast below the cap", 640, 360, 30, Q::auto_, 40, true, 4'200'000},
        {"share never below 800 kbit/s", 1920, 1080, 30, Q::high, 200, false, 800'000},
        {"share of 60 students", 1920, 1080, 30, Q::low, 60, false, 1'000'000},
        {"value below the share", 640, 360, 30, Q::low, 40, false, 1'280'000},
        {"zero students count as one", 1920, 1080, 30, Q::auto_, 0, false, 10'500'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ScreenBroadcaster::computeTargetBitrate(c.w, c.h, c.fps, c.quality, c.peers,
                                                          c.multicast),
                  c.expected);
    }
}

// The expected sizes fit a box of 1280x720 that keeps the aspect ratio. For 3024x1964 the height
// is 720 and the width is 720 x 3024 / 1964 = 1108.6, giving 1108. For 3840x1080 the width is
// capped at 1280, giving a height of 360. Smaller displays stay as they are, except that the
// 640x360 floor applies without keeping the shape.
TEST(CaptureRulesTest, SecondaryDimensions) {
    struct Case {
        int w, h;
        ScreenBroadcaster::Dimensions expected;
    } cases[] = {
        {3024, 1964, {1108, 720}}, {1920, 1080, {1280, 720}}, {1280, 1024, {900, 720}},
        {800, 600, {800, 600}},    {100, 100, {640, 360}},    {3840, 1080, {1280, 360}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ScreenBroadcaster::computeSecondaryDimensions(c.w, c.h), c.expected)
            << c.w << "x" << c.h;
    }
}

}  // namespace
}  // namespace velmora
