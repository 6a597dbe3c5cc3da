// The time strip read back from pictures as a decoder hands them over: whole, damaged by the
// encoder's noise, scaled, torn between two stamps, or not there.
#include <gtest/gtest.h>

#include <random>

#include "TimeStrip.h"

namespace velmora::glass {
namespace {

/// A luma picture of a screen `width` x `height` with the strip of `micros` drawn at its
/// place (limited range, as the encoder converts it), scaled by `scale`, with uniform noise
/// of +-`noise` levels.
struct Screen {
    int width;
    int height;
    std::vector<std::uint8_t> luma;

    Screen(std::uint64_t micros, int screenWidth, int screenHeight, double scale = 1.0,
           int noise = 0)
        : width(static_cast<int>(screenWidth * scale))
        , height(static_cast<int>(screenHeight * scale))
        , luma(static_cast<std::size_t>(width) * height, 16) {
        paint(micros, 0, TimeStrip::rows, scale);
        std::mt19937 random(3);
        std::uniform_int_distribution<int> spread(-noise, noise);
        for (auto& value : luma)
            value = static_cast<std::uint8_t>(std::clamp(value + spread(random), 0, 255));
    }

    /// Draws rows [first, last) of the strip of `micros`.
    void paint(std::uint64_t micros, int first, int last, double scale = 1.0) {
        const auto strip = TimeStrip::draw(micros);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const int sx = static_cast<int>(x / scale) - TimeStrip::left;
                const int sy = static_cast<int>(y / scale) - TimeStrip::top;
                if (sx < 0 || sx >= TimeStrip::width || sy < first * TimeStrip::block ||
                    sy >= last * TimeStrip::block)
                    continue;
                const bool white = strip[static_cast<std::size_t>(sy) * TimeStrip::width + sx] != 0;
                luma[static_cast<std::size_t>(y) * width + x] = white ? 235 : 16;
            }
        }
    }

    av::PictureView view() const {
        av::PictureView picture;
        picture.width = width;
        picture.height = height;
        picture.planes[0] = luma.data();
        picture.strides[0] = width;
        return picture;
    }
};

constexpr std::uint64_t stamp = 0x0000'1234'5678'9ABCull;

TEST(TimeStrip, readsTheStampBackFromWholeAndScaledPictures) {
    struct Case {
        const char* what;
        std::uint64_t micros;
        double scale;
        int noise;
    };
    const Case cases[] = {
        {"exact", stamp, 1.0, 0},
        {"coding noise", stamp, 1.0, 40},
        {"all ones", (std::uint64_t{1} << 48) - 1, 1.0, 0},
        {"zero", 0, 1.0, 0},
        {"1440p screen shown at 1080p", stamp, 0.75, 20},
    };
    for (const auto& c : cases) {
        const Screen screen(c.micros, 2560, 1440, c.scale, c.noise);
        EXPECT_EQ(TimeStrip::read(screen.view(), 2560), c.micros) << c.what;
    }
}

TEST(TimeStrip, aPictureWithoutOneWholeStripReadsAsNothing) {
    // Torn: the top row of one stamp under the bottom row of the next.
    Screen torn(stamp, 1920, 1080);
    torn.paint(stamp + 33'333, 1, 2);
    EXPECT_EQ(TimeStrip::read(torn.view(), 1920), std::nullopt);

    // One block grey, as a smeared block would be.
    Screen grey(stamp, 1920, 1080);
    const int x = TimeStrip::left + 5 * TimeStrip::block;
    for (int y = TimeStrip::top; y < TimeStrip::top + TimeStrip::block; ++y)
        for (int dx = 0; dx < TimeStrip::block; ++dx) grey.luma[y * 1920 + x + dx] = 128;
    EXPECT_EQ(TimeStrip::read(grey.view(), 1920), std::nullopt);

    // A flipped bit fails the checksum.
    Screen flipped(stamp, 1920, 1080);
    for (int y = TimeStrip::top; y < TimeStrip::top + TimeStrip::block; ++y)
        for (int dx = 0; dx < TimeStrip::block; ++dx) flipped.luma[y * 1920 + x + dx] ^= (16 ^ 235);
    EXPECT_EQ(TimeStrip::read(flipped.view(), 1920), std::nullopt);

    // No strip at all, and a picture too small to hold one.
    Screen blank(stamp, 1920, 1080);
    std::fill(blank.luma.begin(), blank.luma.end(), 16);
    EXPECT_EQ(TimeStrip::read(blank.view(), 1920), std::nullopt);
    const Screen tiny(stamp, 320, 40);
    EXPECT_EQ(TimeStrip::read(tiny.view(), 320), std::nullopt);
}

}  // namespace
}  // namespace velmora::glass
