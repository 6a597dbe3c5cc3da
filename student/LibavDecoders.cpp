/*
 * Wraps libavcodec's H.264 and AAC decoders in classes that own their context, packet and frame
 * through unique_ptr deleters. decode turns a length-prefixed access unit into Annex B, with SPS
 * and PPS first when they are given, and sends it as one packet. It then pulls at most one
 * picture, describes it, optionally copies its luma, and shows its planes to the sink before the
 * frame is released. Free helpers list NAL types, read a PPS's entropy flag and compute PSNR.
 */
#include "LibavDecoders.h"

#include <cmath>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace velmora::av {
namespace {

struct ContextFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using ContextPtr = std::unique_ptr<AVCodecContext, ContextFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

void appendStartCode(Bytes& out) {
    out.insert(out.end(), {0, 0, 0, 1});
}

// SPS and PPS are prepended only when present. The loop stops at the first length that would run
// past the end, so a truncated unit keeps only its complete NAL units. Example: 00 00 00 02 65 88
// becomes 00 00 00 01 65 88.
Bytes toAnnexB(ByteSpan accessUnit, const std::optional<Bytes>& sps,
               const std::optional<Bytes>& pps) {
    Bytes out;
    for (const auto* set : {&sps, &pps}) {
        if (*set) {
            appendStartCode(out);
            appendBytes(out, **set);
        }
    }
    std::size_t offset = 0;
    while (accessUnit.size() - offset >= 4) {
        const std::uint32_t length = loadBE32(accessUnit.data() + offset);
        if (length > accessUnit.size() - offset - 4) break;
        appendStartCode(out);
        appendBytes(out, accessUnit.subspan(offset + 4, length));
        offset += 4 + length;
    }
    return out;
}

// Exp-Golomb reader over an RBSP (emulation prevention bytes removed).
class BitReader {
  public:
    // Bits are read most significant first, and any read past the end returns nothing rather than
    // zero.
    explicit BitReader(std::vector<std::uint8_t> bytes) : data(std::move(bytes)) {}
    std::optional<std::uint32_t> bit() {
        if (pos >= data.size() * 8) return std::nullopt;
        const std::uint32_t v = (data[pos / 8] >> (7 - pos % 8)) & 1;
        ++pos;
        return v;
    }
    // Counts the zeros before the first 1 bit, reads that many more bits, and returns 2^zeros − 1
    // + suffix. Example: bits 00111 give 2 zeros and suffix 3, so the value is 3 + 3 = 6. More
    // than 31 zeros is refused, which keeps the shift within 32 bits.
    std::optional<std::uint32_t> ue() {
        int zeros = 0;
        for (;;) {
            auto b = bit();
            if (!b) return std::nullopt;
            if (*b) break;
            if (++zeros > 31) return std::nullopt;
        }
        std::uint32_t value = 0;
        for (int i = 0; i < zeros; ++i) {
            auto b = bit();
            if (!b) return std::nullopt;
            value = (value << 1) | *b;
        }
        return (1u << zeros) - 1 + value;
    }

  private:
    std::vector<std::uint8_t> data;
    std::size_t pos = 0;
};

// Drops each 03 that follows two or more zero bytes and restarts the zero count: 00 00 03 01
// becomes 00 00 01. A 03 after fewer than two zeros is kept.
std::vector<std::uint8_t> unescape(ByteSpan nal) {
    std::vector<std::uint8_t> out;
    int zeros = 0;
    for (std::uint8_t b : nal) {
        if (zeros >= 2 && b == 3) {
            zeros = 0;
            continue;
        }
        zeros = b == 0 ? zeros + 1 : 0;
        out.push_back(b);
    }
    return out;
}

// Copies row by row because linesize can exceed width; each row takes width bytes of plane 0.
// corrupt is set by either the decode error flags or the corrupt frame flag.
DecodedPicture describe(const AVFrame& frame, const AVCodecContext& context, bool keepLuma) {
    DecodedPicture picture;
    picture.width = frame.width;
    picture.height = frame.height;
    picture.keyFrame = frame.key_frame != 0;
    picture.colorPrimaries = frame.color_primaries;
    picture.colorTransfer = frame.color_trc;
    picture.colorSpace = frame.colorspace;
    picture.profile = context.profile;
    picture.corrupt = frame.decode_error_flags != 0 || (frame.flags & AV_FRAME_FLAG_CORRUPT) != 0;
    if (!keepLuma) return picture;
    picture.luma.resize(static_cast<std::size_t>(frame.width) * frame.height);
    for (int y = 0; y < frame.height; ++y) {
        std::memcpy(picture.luma.data() + static_cast<std::size_t>(y) * frame.width,
                    frame.data[0] + static_cast<std::ptrdiff_t>(y) * frame.linesize[0],
                    frame.width);
    }
    return picture;
}

}  // namespace

// Stricter than toAnnexB: a zero length, fewer than 5 bytes left, or any trailing byte rejects the
// whole unit. Empty input gives an empty list. Each type is the low 5 bits of the NAL header, so
// 0x65 gives 5 and 0x67 gives 7.
std::optional<std::vector<int>> nalTypes(ByteSpan accessUnit) {
    std::vector<int> types;
    std::size_t offset = 0;
    while (offset < accessUnit.size()) {
        if (accessUnit.size() - offset < 5) return std::nullopt;
        const std::uint32_t length = loadBE32(accessUnit.data() + offset);
        if (length == 0 || length > accessUnit.size() - offset - 4) return std::nullopt;
        types.push_back(accessUnit[offset + 4] & 0x1F);
        offset += 4 + length;
    }
    return types;
}

// Checks for a type 8 header and skips it. It removes emulation prevention bytes, then reads two
// Exp-Golomb ids before the one-bit flag.
std::optional<bool> ppsUsesCabac(ByteSpan pps) {
    if (pps.size() < 2 || (pps[0] & 0x1F) != 8) return std::nullopt;
    BitReader reader(unescape(pps.subspan(1)));
    if (!reader.ue() || !reader.ue()) return std::nullopt;  // pps id, sps id
    auto flag = reader.bit();
    if (!flag) return std::nullopt;
    return *flag == 1;
}

struct H264Decoder::State {
    ContextPtr context;
    PacketPtr packet{av_packet_alloc()};
    FramePtr frame{av_frame_alloc()};
    bool keepLuma = true;
    std::function<void(const PictureView&)> sink;

    // Pulls only one frame per call. The sink sees the planes only for the two 4:2:0 formats, and
    // before av_frame_unref releases them. timestampUs is left at 0.
    std::optional<DecodedPicture> receive() {
        if (avcodec_receive_frame(context.get(), frame.get()) != 0) return std::nullopt;
        DecodedPicture picture = describe(*frame, *context, keepLuma);
        if (sink && (frame->format == AV_PIX_FMT_YUV420P || frame->format == AV_PIX_FMT_YUVJ420P)) {
            PictureView view;
            view.width = frame->width;
            view.height = frame->height;
            for (int i = 0; i < 3; ++i) {
                view.planes[i] = frame->data[i];
                view.strides[i] = frame->linesize[i];
            }
            sink(view);
        }
        av_frame_unref(frame.get());
        return picture;
    }
};

// Decodes on a single thread in low-delay mode. If opening fails, the context is dropped and every
// later decode or flush returns nothing.
H264Decoder::H264Decoder(bool keepLuma) : state(std::make_unique<State>()) {
    state->keepLuma = keepLuma;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    state->context.reset(avcodec_alloc_context3(codec));
    state->context->thread_count = 1;
    state->context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (avcodec_open2(state->context.get(), codec, nullptr) != 0) state->context.reset();
}

H264Decoder::~H264Decoder() = default;

void H264Decoder::setPictureSink(std::function<void(const PictureView&)> sink) {
    state->sink = std::move(sink);
}

std::optional<DecodedPicture> H264Decoder::decode(ByteSpan accessUnit,
                                                  const std::optional<Bytes>& sps,
                                                  const std::optional<Bytes>& pps) {
    if (!state->context) return std::nullopt;
    Bytes stream = toAnnexB(accessUnit, sps, pps);
    if (stream.empty()) return std::nullopt;
    // The packet buffer is allocated for each call and unreferenced right after sending, whether
    // or not the send succeeded.
    if (av_new_packet(state->packet.get(), static_cast<int>(stream.size())) != 0)
        return std::nullopt;
    std::memcpy(state->packet->data, stream.data(), stream.size());
    const int sent = avcodec_send_packet(state->context.get(), state->packet.get());
    av_packet_unref(state->packet.get());
    if (sent != 0) return std::nullopt;
    return state->receive();
}

// A null packet puts the decoder into draining mode, after which it takes no new packets.
std::optional<DecodedPicture> H264Decoder::flush() {
    if (!state->context) return std::nullopt;
    avcodec_send_packet(state->context.get(), nullptr);
    return state->receive();
}

// decode may hold the picture back, so flush collects it.
std::optional<DecodedPicture> H264Decoder::decodeAlone(ByteSpan accessUnit,
                                                       const std::optional<Bytes>& sps,
                                                       const std::optional<Bytes>& pps) {
    H264Decoder decoder;
    if (auto picture = decoder.decode(accessUnit, sps, pps)) return picture;
    return decoder.flush();
}

void quietLibraryLog() {
    av_log_set_level(AV_LOG_QUIET);
}

// Returns 0 for mismatched or empty inputs and 100 dB for identical planes. Example: every sample
// off by 1 gives mse 1, so the result is 10·log10(65025) ≈ 48.13 dB.
double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    if (a.size() != b.size() || a.empty()) return 0;
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        sum += d * d;
    }
    const double mse = sum / static_cast<double>(a.size());
    return mse == 0 ? 100 : 10 * std::log10(255.0 * 255.0 / mse);
}

struct AacDecoder::State {
    ContextPtr context;
    PacketPtr packet{av_packet_alloc()};
    FramePtr frame{av_frame_alloc()};
};

// The config is copied into a zero-padded buffer, as libav needs after extradata.
// avcodec_free_context releases that buffer together with the context.
AacDecoder::AacDecoder(ByteSpan config) : state(std::make_unique<State>()) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    state->context.reset(avcodec_alloc_context3(codec));
    auto* extradata =
        static_cast<std::uint8_t*>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(extradata, config.data(), config.size());
    state->context->extradata = extradata;
    state->context->extradata_size = static_cast<int>(config.size());
    if (avcodec_open2(state->context.get(), codec, nullptr) != 0) state->context.reset();
}

AacDecoder::~AacDecoder() = default;

bool AacDecoder::isOpen() const {
    return state->context != nullptr;
}

// One packet in, at most one frame out. Planar float samples are interleaved (two channels become
// L0 R0 L1 R1), while packed samples are copied in order.
std::optional<std::vector<float>> AacDecoder::decode(ByteSpan unit) {
    if (!state->context || unit.empty()) return std::nullopt;
    if (av_new_packet(state->packet.get(), static_cast<int>(unit.size())) != 0) return std::nullopt;
    std::memcpy(state->packet->data, unit.data(), unit.size());
    const int sent = avcodec_send_packet(state->context.get(), state->packet.get());
    av_packet_unref(state->packet.get());
    if (sent != 0) return std::nullopt;
    if (avcodec_receive_frame(state->context.get(), state->frame.get()) != 0) return std::nullopt;
    const AVFrame& f = *state->frame;
    const int channelCount = f.ch_layout.nb_channels;
    std::vector<float> samples(static_cast<std::size_t>(f.nb_samples) * channelCount);
    const bool planar = f.format == AV_SAMPLE_FMT_FLTP;
    for (int i = 0; i < f.nb_samples; ++i) {
        for (int c = 0; c < channelCount; ++c) {
            const auto* plane = reinterpret_cast<const float*>(f.extended_data[planar ? c : 0]);
            samples[static_cast<std::size_t>(i) * channelCount + c] =
                planar ? plane[i] : plane[static_cast<std::size_t>(i) * channelCount + c];
        }
    }
    av_frame_unref(state->frame.get());
    return samples;
}

// Zero when the decoder failed to open.
int AacDecoder::sampleRate() const {
    return state->context ? state->context->sample_rate : 0;
}

int AacDecoder::channels() const {
    return state->context ? state->context->ch_layout.nb_channels : 0;
}

// 5 bits object type 2, 4 bits rate index 3 (48 kHz), 4 bits channel configuration 2, then
// frameLengthFlag, dependsOnCoreCoder and extensionFlag all 0.
Bytes AacDecoder::lcConfig48kStereo() {
    return {0x11, 0x90};
}

// Object type 39 (escape 31 + 7), rate index 3, channel configuration 2, then the ELD
// specific config: frameLengthFlag 1 (480), three resilience flags 0, no LD-SBR, ELDEXT_TERM,
// and epConfig 0.
Bytes AacDecoder::eldConfig48kStereo480() {
    return {0xF8, 0xE6, 0x50, 0x00};
}

}  // namespace velmora::av
