/*
 * Checks BGRA-to-NV12 conversion with scaling and black bars, conversion back to BGRA, release of
 * the scratch buffers, scaled stills and cursor compositing. Each test paints a four-colour
 * quadrant picture, converts it, and samples the centre of each quadrant within a per-channel
 * tolerance.
 */
#include "capture/FrameConverter.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "capture/CaptureGeometry.h"

namespace velmora {
namespace {

struct Rgb {
    int r, g, b;
};

// BT.601 video range keeps a colour within a few steps on the way there and back.
constexpr int tolerance = 6;

::testing::AssertionResult near(const std::uint8_t* bgra, Rgb expected) {
    // In BGRA byte order red is byte 2, green byte 1 and blue byte 0.
    int dr = std::abs(bgra[2] - expected.r);
    int dg = std::abs(bgra[1] - expected.g);
    int db = std::abs(bgra[0] - expected.b);
    if (dr <= tolerance && dg <= tolerance && db <= tolerance) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "got " << int(bgra[2]) << "," << int(bgra[1]) << "," << int(bgra[0]) << " want "
           << expected.r << "," << expected.g << "," << expected.b;
}

// The alpha byte is written as 0 so that the conversion cannot depend on it. The round trip is
// later expected to come back opaque.
void fill(BgraImage& image, int x0, int y0, int w, int h, Rgb c) {
    for (int y = y0; y < y0 + h; ++y) {
        for (int x = x0; x < x0 + w; ++x) {
            std::uint8_t* p = image.row(y) + 4 * x;
            p[0] = static_cast<std::uint8_t>(c.b);
            p[1] = static_cast<std::uint8_t>(c.g);
            p[2] = static_cast<std::uint8_t>(c.r);
            p[3] = 0;  // a depth-24 screen leaves this byte undefined
        }
    }
}

// The view borrows the image's pixel buffer, so the image must outlive every use of the view.
BgraView view(BgraImage& image) {
    return {image.pixels.data(), image.width, image.height, image.stride};
}

// The channel values differ within each colour, so swapping channels or quadrants moves a sample
// well past the tolerance.
const Rgb red{220, 30, 40}, green{40, 200, 60}, blue{30, 60, 210}, grey{128, 128, 128};

// Quadrants use integer halves, so with an odd size, such as the 853-pixel width used below, the
// last column or row is not painted.
BgraImage quadrants(int width, int height) {
    BgraImage image;
    image.allocate(width, height);
    fill(image, 0, 0, width / 2, height / 2, red);
    fill(image, width / 2, 0, width / 2, height / 2, green);
    fill(image, 0, height / 2, width / 2, height / 2, blue);
    fill(image, width / 2, height / 2, width / 2, height / 2, grey);
    return image;
}

// Samples sit at the quarter points of the area, away from quadrant borders where scaling blends
// neighbouring colours.
void expectQuadrants(const BgraImage& out, const PixelRect& area) {
    auto at = [&](double fx, double fy) {
        int x = area.x + static_cast<int>(fx * area.width);
        int y = area.y + static_cast<int>(fy * area.height);
        return out.row(y) + 4 * x;
    };
    EXPECT_TRUE(near(at(0.25, 0.25), red));
    EXPECT_TRUE(near(at(0.75, 0.25), green));
    EXPECT_TRUE(near(at(0.25, 0.75), blue));
    EXPECT_TRUE(near(at(0.75, 0.75), grey));
}

// In the last case 640x360 in 480x300 fits as 480x270, leaving bars above and below. The row just
// above the fitted picture must then be black.
TEST(FrameConverterTest, ConvertsAndScalesIntoNv12) {
    struct Case {
        int srcWidth, srcHeight, dstWidth, dstHeight;
    };
    // Same size, down, up, and the 3/4 ratio (which scales planes), whole and inside bars.
    for (Case c : {Case{640, 360, 640, 360}, Case{1280, 720, 640, 360}, Case{320, 180, 640, 360},
                   Case{640, 360, 480, 270}, Case{640, 360, 480, 300}}) {
        SCOPED_TRACE(testing::Message() << c.srcWidth << "x" << c.srcHeight);
        BgraImage picture = quadrants(c.srcWidth, c.srcHeight);
        VideoFrame frame;
        frame.allocate(c.dstWidth, c.dstHeight);
        ConversionScratch scratch;
        FrameConverter::toNV12(view(picture), frame, scratch);
        BgraImage back = FrameConverter::toBgra(frame);
        ASSERT_EQ(back.width, c.dstWidth);
        expectQuadrants(back, {0, 0, c.dstWidth, c.dstHeight});
        PixelRect fit = CaptureGeometry::fitRect(c.srcWidth, c.srcHeight, c.dstWidth, c.dstHeight);
        if (fit.y > 0) {
            EXPECT_TRUE(near(back.row(fit.y - 1) + 4 * (c.dstWidth / 2), {0, 0, 0}));
        }
        // Output alpha is 0xFF even though the source alpha bytes were 0.
        EXPECT_EQ(back.row(0)[3], 0xFF);
    }
}

// The second conversion must paint its bars black rather than leave the first picture in them.
// 200x400 in 640x360 fits at scale 0.9 as 180x360 with x = (640 - 180) / 2 = 230. The samples at x
// 228 and 412 lie just outside 230 to 409.
TEST(FrameConverterTest, OtherShapesGetBlackBarsEvenInARecycledFrame) {
    VideoFrame frame;
    frame.allocate(640, 360);
    ConversionScratch scratch;
    BgraImage wide = quadrants(640, 360);
    FrameConverter::toNV12(view(wide), frame, scratch);  // fills the whole frame first

    BgraImage tall = quadrants(200, 400);
    FrameConverter::toNV12(view(tall), frame, scratch);
    BgraImage back = FrameConverter::toBgra(frame);
    PixelRect fit = CaptureGeometry::fitRect(200, 400, 640, 360);
    EXPECT_EQ(fit, (PixelRect{230, 0, 180, 360}));
    expectQuadrants(back, fit);
    for (int x : {0, 100, 228, 412, 639}) {
        for (int y : {0, 180, 359}) {
            EXPECT_TRUE(near(back.row(y) + 4 * x, {0, 0, 0})) << x << "," << y;
        }
    }
}

// 320x180 needs upscaling and 853x480 takes the 3/4 ratio path, so after both calls at least one
// scratch buffer must hold memory. A picture already at the frame's size must free both buffers.
TEST(FrameConverterTest, ScalingBuffersAreLetGoWhenThePictureFitsAgain) {
    VideoFrame frame;
    frame.allocate(640, 360);
    ConversionScratch scratch;
    BgraImage small = quadrants(320, 180);
    BgraImage threeQuarters = quadrants(640 * 4 / 3, 360 * 4 / 3);
    FrameConverter::toNV12(view(small), frame, scratch);
    FrameConverter::toNV12(view(threeQuarters), frame, scratch);
    ASSERT_FALSE(scratch.scaled.empty() && scratch.planes.empty());

    BgraImage native = quadrants(640, 360);
    FrameConverter::toNV12(view(native), frame, scratch);
    EXPECT_TRUE(scratch.scaled.empty());
    EXPECT_TRUE(scratch.planes.empty());
    expectQuadrants(FrameConverter::toBgra(frame), {0, 0, 640, 360});

    FrameConverter::toNV12(view(small), frame, scratch);  // and scaling works again after
    expectQuadrants(FrameConverter::toBgra(frame), {0, 0, 640, 360});
}

// 3000x100 fits 720x100 as a 720x24 band at y 38, so row 5 lies in the top bar. Alpha is checked
// both in the bars and in the picture.
TEST(FrameConverterTest, ScaledStillIsOpaqueAndFitted) {
    BgraImage picture = quadrants(3000, 100);
    BgraImage still = FrameConverter::scaled(view(picture), 720, 100);
    ASSERT_EQ(still.width, 720);
    ASSERT_EQ(still.height, 100);
    expectQuadrants(still, {0, 38, 720, 24});
    EXPECT_TRUE(near(still.row(5) + 4 * 360, {0, 0, 0}));
    for (int y : {0, 50, 99}) EXPECT_EQ(still.row(y)[4 * 360 + 3], 0xFF);
}

// Cursor pixels are 32-bit words with alpha in the top byte and premultiplied colour below it.
// With the hotspot at (1,0) and the cursor placed at (4,2), the three pixels land on x 3, 4 and 5.
// Half-transparent black over grey 100 gives about 100 x (1 - 128/255) = 50.
TEST(FrameConverterTest, CursorBlendsWithPremultipliedAlphaAndClips) {
    BgraImage picture;
    picture.allocate(8, 8);
    fill(picture, 0, 0, 8, 8, {100, 100, 100});
    CursorImage cursor;
    cursor.width = 3;
    cursor.height = 1;
    cursor.xhot = 1;
    cursor.yhot = 0;
    // Opaque white, half-transparent black (premultiplied: colour 0), fully transparent.
    cursor.pixels = {0xFFFFFFFFu, 0x80000000u, 0x00000000u};
    FrameConverter::compositeCursor(view(picture), cursor, 4, 2);
    EXPECT_TRUE(near(picture.row(2) + 4 * 3, {255, 255, 255}));
    EXPECT_TRUE(near(picture.row(2) + 4 * 4, {50, 50, 50}));
    EXPECT_TRUE(near(picture.row(2) + 4 * 5, {100, 100, 100}));

    // Hanging over every edge touches only the pixels inside (ASan checks the rest).
    for (auto [x, y] : {std::pair{0, 0}, std::pair{8, 7}, std::pair{-1, 3}, std::pair{100, 100}}) {
        FrameConverter::compositeCursor(view(picture), cursor, x, y);
    }
    EXPECT_TRUE(near(picture.row(7) + 4 * 7, {255, 255, 255}));
    EXPECT_TRUE(near(picture.row(0) + 4 * 0, {50, 50, 50}));

    // Two pixels for a 3x1 cursor is too few, so the cursor is not drawn at all and row 4 keeps
    // its grey.
    cursor.pixels.pop_back();  // a short picture is ignored, not read past
    FrameConverter::compositeCursor(view(picture), cursor, 4, 4);
    EXPECT_TRUE(near(picture.row(4) + 4 * 3, {100, 100, 100}));
}

}  // namespace
}  // namespace velmora
