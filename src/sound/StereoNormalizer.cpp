/*
 * Converts a SampleBuffer of any sample width, kind, byte order and channel arrangement into a
 * StereoBlock. A reader function is picked once per buffer from those properties. It is then
 * applied sample by sample with a byte stride, so mono, interleaved and planar layouts share one
 * loop. Extraction tries the buffer's planes as given first and falls back to its contiguous data.
 */
#include "sound/StereoNormalizer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <span>

namespace velmora {
namespace {

using SampleReader = float (*)(const std::uint8_t*);

template <std::size_t N, bool BigEndian>
std::uint64_t loadUnsigned(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < N; ++i) {
        // Big-endian puts the first byte highest. For example, bytes 01 02 read as 0x0102
        // big-endian and 0x0201 little-endian.
        const std::size_t shift = BigEndian ? (N - 1 - i) * 8 : i * 8;
        v |= std::uint64_t{p[i]} << shift;
    }
    return v;
}

float finiteClamped(double v) {
    // NaN and infinity become 0. Finite values are clamped, so 1.5 reads as 1.0.
    if (!std::isfinite(v)) return 0.0f;
    return static_cast<float>(std::clamp(v, -1.0, 1.0));
}

template <bool BE>
float readInt16(const std::uint8_t* p) {
    auto v = static_cast<std::int16_t>(loadUnsigned<2, BE>(p));
    // Dividing by 32768 maps -32768 to exactly -1 and 32767 to just under 1.
    return static_cast<float>(v) / 32768.0f;
}

template <bool BE>
float readInt24(const std::uint8_t* p) {
    auto raw = static_cast<std::int32_t>(loadUnsigned<3, BE>(p));
    // For example, 0xFFFFFF has bit 23 set and becomes -1.
    if (raw & 0x800000) raw -= 0x1000000;  // sign-extend from bit 23
    return static_cast<float>(raw) / 8388608.0f;
}

template <bool BE>
float readInt32(const std::uint8_t* p) {
    auto v = static_cast<std::int32_t>(static_cast<std::uint32_t>(loadUnsigned<4, BE>(p)));
    // The division is done in double, so there is a single rounding to float at the end.
    return static_cast<float>(static_cast<double>(v) / 2147483648.0);
}

template <bool BE>
float readFloat32(const std::uint8_t* p) {
    auto v = std::bit_cast<float>(static_cast<std::uint32_t>(loadUnsigned<4, BE>(p)));
    return finiteClamped(v);
}

template <bool BE>
float readFloat64(const std::uint8_t* p) {
    return finiteClamped(std::bit_cast<double>(loadUnsigned<8, BE>(p)));
}

// Any unsupported width or kind decodes as zeros instead of failing.
float readSilence(const std::uint8_t*) {
    return 0.0f;
}

template <bool BE>
SampleReader pickReaderFor(std::uint32_t bits, bool isFloat) {
    if (isFloat) {
        if (bits == 32) return readFloat32<BE>;
        if (bits == 64) return readFloat64<BE>;
        return readSilence;
    }
    if (bits == 16) return readInt16<BE>;
    if (bits == 24) return readInt24<BE>;
    if (bits == 32) return readInt32<BE>;
    return readSilence;
}

SampleReader pickReader(std::uint32_t bits, bool isFloat, bool isBigEndian) {
    return isBigEndian ? pickReaderFor<true>(bits, isFloat) : pickReaderFor<false>(bits, isFloat);
}

// The format as the decoders need it, read once per buffer.
struct Layout {
    std::size_t channels;
    std::size_t bytesPerSample;
    std::size_t frameCount;
    bool isNonInterleaved;
    SampleReader read;
};

// Reads `frames` samples spaced `stride` bytes apart into `out`.
void readChannel(const std::uint8_t* first, std::size_t stride, std::size_t frames,
                 SampleReader read, float* out) {
    for (std::size_t i = 0; i < frames; ++i) out[i] = read(first + i * stride);
}

// Decodes one byte range holding a single channel, interleaved frames, or every channel's
// plane back to back. Returns false when the range holds no whole frame.
bool decodeSingleBuffer(std::span<const std::uint8_t> data, const Layout& layout,
                        StereoBlock& out) {
    const std::size_t bps = layout.bytesPerSample;
    const std::size_t length = data.size();
    std::size_t frames = 0;
    if (layout.channels == 1) {
        frames = std::min(length / bps, layout.frameCount);
        if (frames < 1) return false;
        readChannel(data.data(), bps, frames, layout.read, out.left.data());
        // For mono, the left channel is duplicated into the right.
        std::copy_n(out.left.begin(), frames, out.right.begin());
        return true;
    }
    if (!layout.isNonInterleaved) {
        const std::size_t frameBytes = layout.channels * bps;
        frames = std::min(length / frameBytes, layout.frameCount);
        if (frames < 1) return false;
        readChannel(data.data(), frameBytes, frames, layout.read, out.left.data());
        // The stride is a whole frame and the right channel starts one sample in, so channels
        // beyond two are skipped. For example, 4 channels of 16 bits give an 8-byte stride with
        // the right channel at offset 2.
        readChannel(data.data() + bps, frameBytes, frames, layout.read, out.right.data());
        return true;
    }
    const std::size_t planeFrames = length / (layout.channels * bps);
    frames = std::min(planeFrames, layout.frameCount);
    if (frames < 1) return false;
    readChannel(data.data(), bps, frames, layout.read, out.left.data());
    // Each plane holds the range divided by all channels. For example, 4000 bytes of 16-bit stereo
    // give 1000 frames per plane, with the right plane starting at byte 2000.
    readChannel(data.data() + planeFrames * bps, bps, frames, layout.read, out.right.data());
    return true;
}

// Left and right each in a plane of its own.
bool decodeTwoPlanes(const Bytes& leftPlane, const Bytes& rightPlane, const Layout& layout,
                     StereoBlock& out) {
    const std::size_t bps = layout.bytesPerSample;
    // The shortest of the two planes and the stated count wins.
    const std::size_t frames =
        std::min({leftPlane.size() / bps, rightPlane.size() / bps, layout.frameCount});
    if (frames < 1) return false;
    readChannel(leftPlane.data(), bps, frames, layout.read, out.left.data());
    readChannel(rightPlane.data(), bps, frames, layout.read, out.right.data());
    return true;
}

}  // namespace

float StereoNormalizer::convertSample(const std::uint8_t* bytes, std::uint32_t bitsPerChannel,
                                      bool isFloat, bool isBigEndian) {
    return pickReader(bitsPerChannel, isFloat, isBigEndian)(bytes);
}

std::optional<StereoBlock> StereoNormalizer::extractNormalizedStereo(const SampleBuffer& buffer) {
    StereoBlock out;
    if (!extractNormalizedStereo(buffer, out)) return std::nullopt;
    return out;
}

bool StereoNormalizer::extractNormalizedStereo(const SampleBuffer& buffer, StereoBlock& out) {
    // bytesPerSample truncates bits ÷ 8, so a width below 8 bits gives 0 and fails the check
    // below.
    const Layout layout{buffer.channels, buffer.bitsPerChannel / 8, buffer.frameCount,
                        buffer.isNonInterleaved,
                        pickReader(buffer.bitsPerChannel, buffer.isFloat, buffer.isBigEndian)};
    if (layout.channels < 1 || layout.bytesPerSample < 1 || layout.frameCount < 1) return false;
    // Both channels are zero-filled to frameCount first, because the decoders write only as many
    // frames as the data holds.
    out.left.assign(layout.frameCount, 0.0f);
    out.right.assign(layout.frameCount, 0.0f);

    const auto& planes = buffer.planes;
    if (!planes.empty() && !planes[0].empty()) {
        // Two non-empty planes of a non-interleaved buffer are decoded separately. Otherwise the
        // first plane is read as one range, and a failure falls through to the contiguous data.
        if (layout.isNonInterleaved && planes.size() >= 2 && !planes[1].empty()) {
            if (decodeTwoPlanes(planes[0], planes[1], layout, out)) return true;
        } else if (decodeSingleBuffer(planes[0], layout, out)) {
            return true;
        }
    }
    // The planes as given did not hold a frame: read the whole data block in one range.
    const Bytes all = buffer.contiguousData();
    // Data shorter than one sample cannot hold a frame.
    if (all.size() < layout.bytesPerSample) return false;
    return decodeSingleBuffer(all, layout, out);
}

}  // namespace velmora
