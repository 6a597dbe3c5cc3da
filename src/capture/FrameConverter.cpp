/*
 * Does the screen source's pixel work with libyuv. toNV12 asks CaptureGeometry::fitRect where the
 * picture lands, paints black bars outside that rectangle, then takes one of three paths: a direct
 * conversion, the 3/4 path that scales I420 planes, or box-scaling BGRA into scratch and
 * converting that. ConversionScratch carries buffers across calls and is released whenever the
 * picture needs no scaling. compositeCursor edits the BGRA picture in place, so it must run before
 * toNV12 for the cursor to show; scaled and toBgra build new images for stills and previews.
 */
#include "capture/FrameConverter.h"

#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cstring>

#include "capture/CaptureGeometry.h"

namespace velmora {
namespace {

// Black in BT.601 video range.
constexpr std::uint8_t blackLuma = 16;
constexpr std::uint8_t neutralChroma = 128;

// Premultiplied over: the cursor's channel plus the screen's scaled by 255 - alpha, rounded and
// clamped; e.g. under 200, over 100, alpha 128 gives 100 + 100 = 200.
std::uint8_t blend(std::uint8_t under, std::uint32_t over, std::uint32_t inverseAlpha) {
    std::uint32_t value = over + (under * inverseAlpha + 127) / 255;
    return static_cast<std::uint8_t>(std::min<std::uint32_t>(value, 255));
}

// Paints the frame outside `inside` black. Only the bars are touched: the picture area is
// overwritten by the conversion anyway.
void fillBars(VideoFrame& frame, const PixelRect& inside) {
    // A picture that fills the frame leaves no bars to paint.
    if (inside == PixelRect{0, 0, frame.width, frame.height}) return;
    for (int y = 0; y < frame.height; ++y) {
        std::uint8_t* row = frame.dataY() + static_cast<std::size_t>(frame.strideY) * y;
        if (y < inside.y || y >= inside.y + inside.height) {
            std::memset(row, blackLuma, frame.width);
            continue;
        }
        std::memset(row, blackLuma, inside.x);
        int right = inside.x + inside.width;
        std::memset(row + right, blackLuma, frame.width - right);
    }
    // Chroma rows cover two luma rows each and hold interleaved U,V bytes, so a byte column
    // matches a luma column; with inside.y 60 and height 960, chroma rows 30 to 509 carry picture.
    for (int y = 0; y < frame.height / 2; ++y) {
        std::uint8_t* row = frame.dataUV() + static_cast<std::size_t>(frame.strideUV) * y;
        if (y < inside.y / 2 || y >= (inside.y + inside.height) / 2) {
            std::memset(row, neutralChroma, frame.width);
            continue;
        }
        std::memset(row, neutralChroma, inside.x);
        int right = inside.x + inside.width;
        std::memset(row + right, neutralChroma, frame.width - right);
    }
}

void scaleInto(const BgraView& picture, MappedBuffer& target, int width, int height) {
    target.resize(static_cast<std::size_t>(4 * width) * height);
    libyuv::ARGBScale(picture.data, picture.stride, picture.width, picture.height, target.data(),
                      4 * width, width, height, libyuv::kFilterBox);
}

// 2560 x 1440 to 1920 x 1080 (and 2560 x 1600 to 1920 x 1200) is what the capture size rules
// make of the common 2560-wide displays. libyuv has a dedicated 3/4 kernel for planes but none
// for 32-bit pixels, so that ratio converts first and scales the planes: a third less time.
bool isThreeQuarters(const BgraView& picture, const PixelRect& fit) {
    // 2560 x 1440 to 1920 x 1080 qualifies: 1920 x 4 = 2560 x 3 and 1080 x 4 = 1440 x 3. Even
    // sides keep the I420 half planes exact.
    return fit.width * 4 == picture.width * 3 && fit.height * 4 == picture.height * 3 &&
           picture.width % 2 == 0 && picture.height % 2 == 0;
}

void toNV12ThreeQuarters(const BgraView& picture, std::uint8_t* luma, int lumaStride,
                         std::uint8_t* chroma, int chromaStride, const PixelRect& fit,
                         ConversionScratch& scratch) {
    // One allocation holds source Y, U, V and the scaled U and V; for 2560 x 1440 to 1920 x 1080
    // that is 6 566 400 bytes.
    const std::size_t sourceLuma = static_cast<std::size_t>(picture.width) * picture.height;
    const std::size_t sourceChroma = sourceLuma / 4;
    const std::size_t targetChroma = static_cast<std::size_t>(fit.width / 2) * (fit.height / 2);
    scratch.planes.resize(sourceLuma + 2 * sourceChroma + 2 * targetChroma);
    std::uint8_t* y = scratch.planes.data();
    std::uint8_t* u = y + sourceLuma;
    std::uint8_t* v = u + sourceChroma;
    std::uint8_t* scaledU = v + sourceChroma;
    std::uint8_t* scaledV = scaledU + targetChroma;
    const int halfWidth = picture.width / 2;
    libyuv::ARGBToI420(picture.data, picture.stride, y, picture.width, u, halfWidth, v, halfWidth,
                       picture.width, picture.height);
    // Luma is scaled straight into the frame; chroma goes through scratch because NV12 interleaves
    // U and V, which MergeUVPlane does next.
    libyuv::I420Scale(y, picture.width, u, halfWidth, v, halfWidth, picture.width, picture.height,
                      luma, lumaStride, scaledU, fit.width / 2, scaledV, fit.width / 2, fit.width,
                      fit.height, libyuv::kFilterBilinear);
    libyuv::MergeUVPlane(scaledU, fit.width / 2, scaledV, fit.width / 2, chroma, chromaStride,
                         fit.width / 2, fit.height / 2);
}

}  // namespace

void FrameConverter::compositeCursor(const BgraView& picture, const CursorImage& cursor, int x,
                                     int y) {
    // The cursor's top-left corner comes from the hotspot; the intersection clips it to the
    // picture, so a cursor half off-screen blends only its visible part.
    int left = x - cursor.xhot;
    int top = y - cursor.yhot;
    PixelRect area = PixelRect{left, top, cursor.width, cursor.height}.intersection(
        PixelRect{0, 0, picture.width, picture.height});
    // A pixel buffer shorter than width x height would be read past its end, so the cursor is
    // skipped.
    if (area.empty() ||
        cursor.pixels.size() < static_cast<std::size_t>(cursor.width) * cursor.height) {
        return;
    }
    for (int row = area.y; row < area.y + area.height; ++row) {
        const std::uint32_t* source =
            cursor.pixels.data() + static_cast<std::size_t>(row - top) * cursor.width;
        std::uint8_t* target = picture.row(row);
        for (int column = area.x; column < area.x + area.width; ++column) {
            std::uint32_t pixel = source[column - left];
            std::uint32_t alpha = pixel >> 24;
            // Only fully transparent black is skipped; alpha 0 with colour still adds that colour,
            // as premultiplied pixels do.
            if (alpha == 0 && (pixel & 0xFFFFFF) == 0) continue;
            std::uint32_t inverse = 255 - alpha;
            std::uint8_t* out = target + 4 * column;
            // Byte 0 is blue, from the word's low byte; the picture's fourth byte is left as it
            // was.
            out[0] = blend(out[0], pixel & 0xFF, inverse);
            out[1] = blend(out[1], (pixel >> 8) & 0xFF, inverse);
            out[2] = blend(out[2], (pixel >> 16) & 0xFF, inverse);
        }
    }
}

void FrameConverter::toNV12(const BgraView& picture, VideoFrame& frame,
                            ConversionScratch& scratch) {
    PixelRect fit =
        CaptureGeometry::fitRect(picture.width, picture.height, frame.width, frame.height);
    fillBars(frame, fit);
    // fit.x and fit.y are even, so the chroma plane's offset is the same byte column.
    std::uint8_t* luma = frame.dataY() + static_cast<std::size_t>(frame.strideY) * fit.y + fit.x;
    std::uint8_t* chroma =
        frame.dataUV() + static_cast<std::size_t>(frame.strideUV) * (fit.y / 2) + fit.x;
    // No scaling is needed, so scratch is released and a former resize does not keep frame-sized
    // buffers.
    if (fit.width == picture.width && fit.height == picture.height) {
        scratch.release();
        libyuv::ARGBToNV12(picture.data, picture.stride, luma, frame.strideY, chroma,
                           frame.strideUV, fit.width, fit.height);
    } else if (isThreeQuarters(picture, fit)) {
        toNV12ThreeQuarters(picture, luma, frame.strideY, chroma, frame.strideUV, fit, scratch);
    } else {
        scaleInto(picture, scratch.scaled, fit.width, fit.height);
        libyuv::ARGBToNV12(scratch.scaled.data(), 4 * fit.width, luma, frame.strideY, chroma,
                           frame.strideUV, fit.width, fit.height);
    }
}

BgraImage FrameConverter::scaled(const BgraView& picture, int width, int height) {
    BgraImage out;
    out.allocate(width, height);
    for (int y = 0; y < height; ++y) {
        std::uint32_t* row = reinterpret_cast<std::uint32_t*>(out.row(y));
        // Opaque black for the bars; fitRect's rectangle is then overwritten by the scaled
        // picture.
        std::fill(row, row + width, 0xFF000000u);
    }
    PixelRect fit = CaptureGeometry::fitRect(picture.width, picture.height, width, height);
    // Scales straight into the fitted sub-rectangle through out's stride, without a separate
    // buffer.
    libyuv::ARGBScale(picture.data, picture.stride, picture.width, picture.height,
                      out.row(fit.y) + 4 * fit.x, out.stride, fit.width, fit.height,
                      libyuv::kFilterBox);
    // A depth-24 screen leaves the fourth byte undefined (mostly 0); the still is opaque.
    for (int y = fit.y; y < fit.y + fit.height; ++y) {
        std::uint8_t* row = out.row(y) + 4 * fit.x;
        for (int x = 0; x < fit.width; ++x) row[4 * x + 3] = 0xFF;
    }
    return out;
}

BgraImage FrameConverter::toBgra(const VideoFrame& frame) {
    BgraImage out;
    out.allocate(frame.width, frame.height);
    // Converts the whole frame, bars included, at its own size.
    libyuv::NV12ToARGB(frame.dataY(), frame.strideY, frame.dataUV(), frame.strideUV,
                       out.pixels.data(), out.stride, frame.width, frame.height);
    return out;
}

}  // namespace velmora
