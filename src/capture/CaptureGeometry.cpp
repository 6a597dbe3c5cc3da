/*
 * Works out capture geometry: point sizes from a backing scale, rectangle overlap, the centred
 * rectangle that fits a source into a destination frame, preview heights, a scale parsed from X
 * resources, and the order displays are listed in. validScale keeps every scale finite and at
 * least 1, and it is shared by the point sizes, the native dimensions and the resource parsing.
 */
#include "capture/CaptureGeometry.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

namespace velmora {
namespace {

double validScale(double scale) {
    return std::isfinite(scale) && scale > 1.0 ? scale : 1.0;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    // Trailing CR is also dropped, so CRLF resource text still parses.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

int CaptureDisplay::pointWidth() const {
    return static_cast<int>(std::lround(width / validScale(scale)));
}

int CaptureDisplay::pointHeight() const {
    return static_cast<int>(std::lround(height / validScale(scale)));
}

bool PixelRect::intersects(const PixelRect& other) const {
    return !intersection(other).empty();
}

PixelRect PixelRect::intersection(const PixelRect& other) const {
    int left = std::max(x, other.x);
    int top = std::max(y, other.y);
    int right = std::min(x + width, other.x + other.width);
    int bottom = std::min(y + height, other.y + other.height);
    // Rectangles that only touch share no pixels and give an empty result.
    if (right <= left || bottom <= top) return {};
    return {left, top, right - left, bottom - top};
}

PixelRect CaptureGeometry::fitRect(int srcWidth, int srcHeight, int dstWidth, int dstHeight) {
    PixelRect whole{0, 0, dstWidth, dstHeight};
    if (srcWidth <= 0 || srcHeight <= 0 || dstWidth <= 0 || dstHeight <= 0) return whole;
    double scale = std::min(static_cast<double>(dstWidth) / srcWidth,
                            static_cast<double>(dstHeight) / srcHeight);
    int width = static_cast<int>(std::lround(srcWidth * scale));
    int height = static_cast<int>(std::lround(srcHeight * scale));
    // The capture size rules round each side to an even number on their own, which can bend
    // the aspect ratio by a pixel or two; such a frame is filled, not given hairline bars.
    constexpr int roundingSlack = 2;
    // Slack example: 1366x768 into 1280x720 scales by about 0.937 to 1280x720 and is filled.
    if (width >= dstWidth - roundingSlack && height >= dstHeight - roundingSlack) return whole;
    // NV12 shares one chroma sample between 2x2 pixels: keep every edge on an even pixel.
    width = std::clamp(width & ~1, 2, dstWidth & ~1);
    height = std::clamp(height & ~1, 2, dstHeight & ~1);
    return {((dstWidth - width) / 2) & ~1, ((dstHeight - height) / 2) & ~1, width, height};
}

int CaptureGeometry::previewHeight(int displayWidth, int displayHeight, int width) {
    double ratio = static_cast<double>(displayHeight) / std::max(displayWidth, 1);
    double exact = ratio * width;
    // Capping at 1e9 keeps the cast to int in range; for example, 1920x1080 at width 320 gives
    // 180.
    int height = exact >= 1e9 ? 1'000'000'000 : static_cast<int>(exact);
    return std::max(height & ~1, minimumPreviewHeight);
}

NativePixelDimensions CaptureGeometry::nativePixelDimensions(const CaptureDisplay& display) {
    return {display.width, display.height, validScale(display.scale)};
}

double CaptureGeometry::scaleFromResources(std::string_view resources) {
    constexpr std::string_view key = "Xft.dpi";
    constexpr double referenceDpi = 96.0;
    while (!resources.empty()) {
        std::size_t end = resources.find('\n');
        std::string_view line = trim(resources.substr(0, end));
        resources = end == std::string_view::npos ? std::string_view{} : resources.substr(end + 1);
        // The first line with the key followed by ':' decides; for example, 144 dpi gives 1.5,
        // while 72 dpi gives 0.75, which is raised to 1.0.
        if (!line.starts_with(key)) continue;
        line = trim(line.substr(key.size()));
        if (line.empty() || line.front() != ':') continue;
        std::string value(trim(line.substr(1)));
        char* parsedEnd = nullptr;
        double dpi = std::strtod(value.c_str(), &parsedEnd);
        // An unparsable value gives 1.0 rather than letting a later line be tried.
        if (parsedEnd == value.c_str() || !std::isfinite(dpi) || dpi <= 0) return 1.0;
        return validScale(dpi / referenceDpi);
    }
    return 1.0;
}

void CaptureGeometry::sortDisplays(std::vector<CaptureDisplay>& displays) {
    // Primary displays come first, then displays left to right, then top to bottom, with the id
    // breaking any remaining tie.
    std::stable_sort(displays.begin(), displays.end(),
                     [](const CaptureDisplay& a, const CaptureDisplay& b) {
                         if (a.isPrimary != b.isPrimary) return a.isPrimary;
                         if (a.x != b.x) return a.x < b.x;
                         if (a.y != b.y) return a.y < b.y;
                         return a.id < b.id;
                     });
}

}  // namespace velmora
