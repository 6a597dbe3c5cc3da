/*
 * Checks the geometry helpers against fixed inputs with exact expected outputs: the preview height
 * for a display shape, an aspect-preserving fit rectangle on even pixels, native pixel size and
 * point size from the DPI scale, the scale read from X resource text, and display ordering. The
 * tables also serve as worked examples of the rounding rules.
 */
#include "capture/CaptureGeometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velmora {
namespace {

// The expected heights fit a default preview width of 720. 720 x 1080 / 1920 = 405, made even to
// 404; 720 x 1920 / 1080 = 1280; 720 x 100 / 3000 = 24, raised to the 100 minimum. A third
// argument replaces the width: 360 x 1440 / 2560 = 202.5, giving 202.
TEST(CaptureGeometryTest, PreviewHeightFollowsTheDisplayShape) {
    EXPECT_EQ(CaptureGeometry::previewHeight(1920, 1080), 404);   // 405 rounded down to even
    EXPECT_EQ(CaptureGeometry::previewHeight(1080, 1920), 1280);  // portrait: above 720
    EXPECT_EQ(CaptureGeometry::previewHeight(3000, 100), 100);    // the minimum
    EXPECT_EQ(CaptureGeometry::previewHeight(2560, 1440, 360), 202);
}

TEST(CaptureGeometryTest, FitRectKeepsTheAspectRatioOnEvenPixels) {
    struct Case {
        int srcWidth, srcHeight, dstWidth, dstHeight;
        PixelRect expected;
    };
    // The picture is scaled by the smaller ratio and centred. For 3000x100 in 720x100 the scale is
    // 0.24, giving 720x24 at y = (100 - 24) / 2 = 38. For 2560x1600 in 1920x1080 it is 0.675,
    // giving 1728 wide at x = 96. For 1080x1920 in 640x360 the width is 202.5, so 202, and x = 219
    // is moved to 218.
    const Case cases[] = {
        {1920, 1080, 1920, 1080, {0, 0, 1920, 1080}},
        {2560, 1440, 1920, 1080, {0, 0, 1920, 1080}},
        // The size rules' own rounding (3024 x 1964 -> 2560 x 1662) fills the frame.
        {3024, 1964, 2560, 1662, {0, 0, 2560, 1662}},
        // Wider display in a 16:9 frame: bars above and below.
        {3000, 100, 720, 100, {0, 38, 720, 24}},
        // Taller display: bars left and right, all edges even.
        {2560, 1600, 1920, 1080, {96, 0, 1728, 1080}},
        {1080, 1920, 640, 360, {218, 0, 202, 360}},
        // Degenerate inputs get the whole frame rather than a division by zero.
        {0, 0, 640, 360, {0, 0, 640, 360}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.srcWidth << "x" << c.srcHeight << " in " << c.dstWidth
                                        << "x" << c.dstHeight);
        PixelRect fit = CaptureGeometry::fitRect(c.srcWidth, c.srcHeight, c.dstWidth, c.dstHeight);
        EXPECT_EQ(fit, c.expected);
        // Each edge is checked on its own as well as against the table. NV12 chroma covers 2x2
        // pixel blocks, so an odd offset or size would split a block.
        EXPECT_EQ(fit.x % 2, 0);
        EXPECT_EQ(fit.y % 2, 0);
        EXPECT_EQ(fit.width % 2, 0);
        EXPECT_EQ(fit.height % 2, 0);
    }
}

TEST(CaptureGeometryTest, NativePixelDimensionsUseTheMonitorSizeAndDpiScale) {
    // The fields are id, name, x, y, width, height, primary and scale. Point size is the pixel
    // size over the scale: 2880 / 2.0 = 1440.
    CaptureDisplay display{1, "DP-1", 0, 0, 2880, 1800, true, 2.0};
    EXPECT_EQ(CaptureGeometry::nativePixelDimensions(display),
              (NativePixelDimensions{2880, 1800, 2.0}));
    EXPECT_EQ(display.pointWidth(), 1440);
    EXPECT_EQ(display.pointHeight(), 900);
    // A scale below 1, zero or NaN is replaced by 1.0, so the point width falls back to the full
    // pixel width.
    for (double scale : {0.75, 0.0, std::numeric_limits<double>::quiet_NaN()}) {
        display.scale = scale;
        EXPECT_EQ(CaptureGeometry::nativePixelDimensions(display).scale, 1.0) << scale;
        EXPECT_EQ(display.pointWidth(), 2880);
    }
}

// The expected scales match Xft.dpi / 96: 144 gives 1.5, 192 gives 2.0 and 120.0 gives 1.25.
// Padding around the key and colon and a CRLF ending are accepted. A look-alike key, a non-numeric
// or negative value, or no text at all leaves 1.0.
TEST(CaptureGeometryTest, ScaleComesFromXftDpi) {
    struct Case {
        const char* resources;
        double scale;
    };
    const Case cases[] = {
        {"Xft.dpi:\t144\n", 1.5},
        {"Xft.antialias:\t1\nXft.hinting:\t1\nXft.dpi:\t192\nXft.rgba:\trgb\n", 2.0},
        {"  Xft.dpi :  120.0\r\n", 1.25},
        {"Xft.dpi:\t72\n", 1.0},  // never below 1
        {"Xft.dpix:\t200\n", 1.0},
        {"Xft.dpi:\tlarge\n", 1.0},
        {"Xft.dpi:\t-96\n", 1.0},
        {"", 1.0},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(CaptureGeometry::scaleFromResources(c.resources), c.scale) << c.resources;
    }
}

// After the primary (10), displays are ordered by x, then by y: (0,0), (0,0), (0,1080), (1920,0).
// The two at (0,0) come out as 5 before 40, although 40 comes first in the input, which suggests
// the id settles ties.
TEST(CaptureGeometryTest, DisplaysAreOrderedPrimaryFirstThenByPosition) {
    std::vector<CaptureDisplay> displays = {
        {30, "right", 1920, 0, 1920, 1080, false, 1.0},
        {20, "below", 0, 1080, 1920, 1080, false, 1.0},
        {10, "main", 3840, 0, 2560, 1440, true, 1.0},
        {40, "left", 0, 0, 1920, 1080, false, 1.0},
        {5, "mirror", 0, 0, 1920, 1080, false, 1.0},
    };
    CaptureGeometry::sortDisplays(displays);
    std::vector<std::uint32_t> order;
    for (const auto& d : displays) order.push_back(d.id);
    EXPECT_EQ(order, (std::vector<std::uint32_t>{10, 5, 40, 20, 30}));
}

}  // namespace
}  // namespace velmora
