/*
 * Turns a monotonic time into a strip of black and white blocks and reads it back from a decoded
 * luma plane. draw packs the low 48 bits of the time and their crc16 into one 64-bit payload and
 * colours each pixel by its block's bit. read scales block positions by the picture's width over
 * the screen's, averages the middle of every block, rejects grey blocks and wrong guards, and
 * rebuilds the payload bit by bit. The stamp is returned only when its recomputed checksum matches
 * the payload's low 16 bits.
 */
#include "TimeStrip.h"

#include <algorithm>
#include <cmath>

namespace velmora::glass {

namespace {

constexpr int stampBits = 48;
// Keeps 48 bits, so a stamp read back equals only the low 48 bits of the time that was drawn.
constexpr std::uint64_t stampMask = (std::uint64_t{1} << stampBits) - 1;

/// The 64 bits the strip shows: the stamp, then its checksum.
std::uint64_t payloadOf(std::uint64_t micros) {
    const std::uint64_t stamp = micros & stampMask;
    return (stamp << 16) | TimeStrip::crc16(stamp);
}

/// The colour of column `column` of row `row`: the guards, else the payload's bit.
bool isWhite(std::uint64_t payload, int row, int column) {
    if (column == 0) return true;
    if (column == TimeStrip::columns - 1) return false;
    // Skips the leading guard, so row 0 holds bits 0 to 31 and row 1 bits 32 to 63; row 1, column
    // 1 is bit 32 and reads payload bit 31.
    const int bit = row * 32 + column - 1;
    return ((payload >> (63 - bit)) & 1) != 0;
}

/// Mean luma of the middle half of a block (its edges carry the encoder's ringing).
double blockLuma(const av::PictureView& picture, double scale, int row, int column) {
    const double size = TimeStrip::block * scale;
    // At scale 0.75 a block is 24 pixels, so column 0 starts at 64 * 0.75 + 6 = 54 and is sampled
    // over 12 x 12 pixels.
    const double x0 = (TimeStrip::left + column * TimeStrip::block) * scale + size / 4;
    const double y0 = (TimeStrip::top + row * TimeStrip::block) * scale + size / 4;
    // At least one pixel, so the division by side * side below never divides by zero.
    const int side = std::max(1, static_cast<int>(size / 2));
    const int x = static_cast<int>(std::lround(x0));
    const int y = static_cast<int>(std::lround(y0));
    // A negative result means the block falls outside the picture; read treats it as no strip.
    if (x + side > picture.width || y + side > picture.height) return -1;
    long sum = 0;
    for (int dy = 0; dy < side; ++dy) {
        const std::uint8_t* line =
            picture.planes[0] + static_cast<long>(y + dy) * picture.strides[0];
        for (int dx = 0; dx < side; ++dx) sum += line[x + dx];
    }
    return static_cast<double>(sum) / (side * side);
}

}  // namespace

std::uint16_t TimeStrip::crc16(std::uint64_t micros) {
    // CRC-16/CCITT-FALSE over the six bytes of the stamp, most significant first.
    std::uint16_t crc = 0xFFFF;
    for (int i = stampBits / 8 - 1; i >= 0; --i) {
        crc ^= static_cast<std::uint16_t>(((micros >> (8 * i)) & 0xFF) << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

std::vector<std::uint32_t> TimeStrip::draw(std::uint64_t micros) {
    const std::uint64_t payload = payloadOf(micros);
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            pixels[static_cast<std::size_t>(y) * width + x] =
                isWhite(payload, y / block, x / block) ? 0xFFFFFFu : 0x000000u;
        }
    }
    return pixels;
}

std::optional<std::uint64_t> TimeStrip::read(const av::PictureView& picture, int screenWidth) {
    if (picture.planes[0] == nullptr || screenWidth <= 0) return std::nullopt;
    const double scale = static_cast<double>(picture.width) / screenWidth;
    // Limited-range luma: black near 16, white near 235; anything between is no block.
    constexpr double darkBelow = 80;
    constexpr double lightAbove = 170;
    std::uint64_t payload = 0;
    for (int row = 0; row < rows; ++row) {
        for (int column = 0; column < columns; ++column) {
            const double luma = blockLuma(picture, scale, row, column);
            // Values between the two thresholds mean a smeared or mixed block, so the whole
            // picture is refused instead of guessing a bit.
            if (luma < 0 || (luma > darkBelow && luma < lightAbove)) return std::nullopt;
            const bool white = luma >= lightAbove;
            if (column == 0 || column == columns - 1) {
                // The first column must be white and the last black; a mismatch means the strip is
                // absent, shifted or torn.
                if (white != (column == 0)) return std::nullopt;
                continue;
            }
            // After 2 rows of 32 bits the first bit shown has been shifted to the top of the
            // 64-bit payload.
            payload = (payload << 1) | (white ? 1 : 0);
        }
    }
    const std::uint64_t stamp = payload >> 16;
    if (crc16(stamp) != static_cast<std::uint16_t>(payload & 0xFFFF)) return std::nullopt;
    return stamp;
}

}  // namespace velmora::glass
