/*
 * Builds a deterministic synthetic screen clip from a fixed random seed. Random glyphs fill
 * luma-only text pages. A desktop frame gets a gradient, two windows and a static text page. Each
 * scrolling frame copies the desktop and blits a window-sized slice of one tall document, moved
 * down by `step` rows per frame. The remaining frames share the pointer to the last scrolled
 * picture.
 */
#include "ScreenLikeClip.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>

namespace velmora::bench {
namespace {

constexpr int cellWidth = 9;  // a glyph cell of a 9 x 16 px terminal-like font
constexpr int cellHeight = 16;
constexpr int glyphCount = 96;
constexpr int scrollPixelsPerSecond = 240;

// A luma picture without chroma, used for the text textures.
struct Plane {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;

    Plane(int w, int h, std::uint8_t fill)
        : width(w), height(h), pixels(static_cast<std::size_t>(w) * h, fill) {}
    std::uint8_t& at(int x, int y) { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

struct Rect {
    int x, y, w, h;
};

// Glyphs of two to four dark strokes with grey, anti-aliased edges: text-like detail.
std::vector<Plane> makeGlyphs(std::mt19937& rng) {
    std::vector<Plane> glyphs;
    std::uniform_int_distribution<int> strokes(2, 4), col(1, 6), row(2, 12), kind(0, 2);
    for (int g = 0; g < glyphCount; ++g) {
        Plane glyph(cellWidth, cellHeight, 255);
        for (int s = strokes(rng); s > 0; --s) {
            int x = col(rng), y = row(rng), k = kind(rng);
            int length = k == 0 ? 4 + col(rng) % 3 : 5 + row(rng) % 6;
            for (int i = 0; i < length; ++i) {
                // Kind 0 draws a horizontal run and kind 1 a vertical run; kind 2 slants, moving
                // right one column every third row. The clamps keep every point inside the 9 x 16
                // cell.
                int px = std::clamp(k == 0 ? x + i - 2 : k == 2 ? x + i / 3 : x, 0, cellWidth - 1);
                int py = std::clamp(k == 0 ? y : y + i - 3, 0, cellHeight - 1);
                glyph.at(px, py) = 40;
                // Shades the pixel to the right as an anti-aliased edge; `min` keeps it if an
                // earlier stroke already made it darker.
                if (px + 1 < cellWidth)
                    glyph.at(px + 1, py) = std::min<std::uint8_t>(glyph.at(px + 1, py), 170);
            }
        }
        glyphs.push_back(std::move(glyph));
    }
    return glyphs;
}

// Ragged lines of words with paragraph gaps, on a white page.
Plane makeDocument(int width, int height, const std::vector<Plane>& glyphs, std::mt19937& rng) {
    Plane page(width, height, 250);
    std::uniform_int_distribution<int> wordLength(2, 9), glyph(0, glyphCount - 1), chance(0, 99);
    // Leaves one cell of margin on each side, so a 760 px page gives (760 - 18) / 9 = 82 columns.
    const int columns = (width - 2 * cellWidth) / cellWidth;
    // A line is drawn only if all 16 of its rows fit inside the page.
    for (int line = 0; (line + 1) * cellHeight < height; ++line) {
        if (chance(rng) < 12) continue;  // paragraph gap
        // The line ends between 0 and columns / 3 - 1 cells short of full width. `max` avoids a
        // modulo by zero on pages narrower than three columns.
        const int used = columns - chance(rng) % std::max(columns / 3, 1);
        int column = 0;
        while (column < used) {
            // A word that reaches `used` is cut short. The extra column skipped for the space is
            // never drawn, so writes stay within the right margin.
            for (int n = wordLength(rng); n > 0 && column < used; --n, ++column) {
                const Plane& g = glyphs[glyph(rng)];
                for (int y = 0; y < cellHeight; ++y) {
                    for (int x = 0; x < cellWidth; ++x) {
                        page.at(cellWidth + column * cellWidth + x, line * cellHeight + y) =
                            std::min(
                                page.at(cellWidth + column * cellWidth + x, line * cellHeight + y),
                                g.pixels[y * cellWidth + x]);
                    }
                }
            }
            ++column;  // space
        }
    }
    return page;
}

void fillRect(VideoFrame& frame, Rect r, std::uint8_t y, std::uint8_t u, std::uint8_t v) {
    for (int row = r.y; row < r.y + r.h; ++row) {
        std::memset(frame.dataY() + static_cast<std::size_t>(row) * frame.strideY + r.x, y, r.w);
    }
    // Chroma rows and columns are at half resolution, with U and V interleaved. Even rectangle
    // edges make the halves match the luma area exactly.
    for (int row = r.y / 2; row < (r.y + r.h) / 2; ++row) {
        std::uint8_t* uv = frame.dataUV() + static_cast<std::size_t>(row) * frame.strideUV;
        for (int x = r.x / 2; x < (r.x + r.w) / 2; ++x) {
            uv[2 * x] = u;
            uv[2 * x + 1] = v;
        }
    }
}

// `source` needs at least `sourceTop + into.h` rows and a width of at least `into.w`, because rows
// are copied as raw bytes.
void blit(VideoFrame& frame, const Plane& source, int sourceTop, Rect into) {
    for (int row = 0; row < into.h; ++row) {
        std::memcpy(frame.dataY() + static_cast<std::size_t>(into.y + row) * frame.strideY + into.x,
                    source.pixels.data() + static_cast<std::size_t>(sourceTop + row) * source.width,
                    into.w);
    }
}

// Wallpaper gradient, two windows with title bars; the document window's page is left white.
VideoFrame makeDesktop(int width, int height, Rect textWindow, Rect scrollWindow) {
    VideoFrame frame;
    frame.allocate(width, height);
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = frame.dataY() + static_cast<std::size_t>(y) * frame.strideY;
        for (int x = 0; x < width; ++x)
            row[x] = static_cast<std::uint8_t>(60 + (x + y) * 90 / (width + height));
    }
    for (int y = 0; y < height / 2; ++y) {
        std::uint8_t* uv = frame.dataUV() + static_cast<std::size_t>(y) * frame.strideUV;
        for (int x = 0; x < width / 2; ++x) {
            uv[2 * x] = static_cast<std::uint8_t>(150 - y * 30 / height);
            uv[2 * x + 1] = static_cast<std::uint8_t>(110 + x * 30 / width);
        }
    }
    for (Rect w : {textWindow, scrollWindow}) {
        // The title bar takes the 28 rows above the window, so `w.y` must be at least 28.
        fillRect(frame, {w.x, w.y - 28, w.w, 28}, 90, 140, 120);  // title bar
        fillRect(frame, w, 250, 128, 128);
    }
    return frame;
}

}  // namespace

ScreenLikeClip ScreenLikeClip::make(int width, int height, int fps, double seconds) {
    std::mt19937 rng(20240503);
    const auto glyphs = makeGlyphs(rng);
    // `& ~1` rounds each value down to even so that `fillRect` and the chroma halving line up.
    const Rect textWindow{(width / 20) & ~1, (height / 10) & ~1, (width * 2 / 5) & ~1,
                          (height * 7 / 10) & ~1};
    const Rect scrollWindow{(width / 2) & ~1, (height / 8) & ~1, (width * 9 / 20) & ~1,
                            (height * 3 / 4) & ~1};
    // For example, 10 s at 30 fps gives total 300, scrolling 180 and step 240 / 30 = 8 px.
    const int total = std::max(1, static_cast<int>(seconds * fps));
    const int scrolling = total * 3 / 5;
    const int step = std::max(1, scrollPixelsPerSecond / std::max(fps, 1));

    const Plane staticText = makeDocument(textWindow.w, textWindow.h, glyphs, rng);
    // The extra `scrolling * step` rows let the last offset still cover the whole window: 180 * 8
    // = 1440 rows beyond the window height.
    const Plane document =
        makeDocument(scrollWindow.w, scrollWindow.h + scrolling * step + 1, glyphs, rng);
    VideoFrame desktop = makeDesktop(width, height, textWindow, scrollWindow);
    blit(desktop, staticText, 0, textWindow);

    // Frames 0 through `scrolling` are all distinct pictures, which makes `scrolling + 1` of them.
    ScreenLikeClip clip{width, height, fps, scrolling + 1, {}};
    clip.frames.reserve(total);
    std::shared_ptr<const VideoFrame> last;
    for (int i = 0; i < total; ++i) {
        if (i <= scrolling || !last) {
            auto frame = std::make_shared<VideoFrame>(desktop);
            blit(*frame, document, std::min(i, scrolling) * step, scrollWindow);
            // Timestamps count from zero, so frame 1 at 30 fps is at 33333 µs.
            frame->timestampMicros = static_cast<std::uint64_t>(i) * 1'000'000 / fps;
            last = frame;
        }
        clip.frames.push_back(last);  // the static period repeats the last picture
    }
    return clip;
}

}  // namespace velmora::bench
