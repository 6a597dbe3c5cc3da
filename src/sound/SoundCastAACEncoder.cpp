#include "sound/SoundCastAACEncoder.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

#include "sound/SoundCastLog.h"

namespace velmora {
namespace {

struct ContextFree {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameFree {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketFree {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using ContextPtr = std::unique_ptr<AVCodecContext, ContextFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

using Mode = SoundCastAACEncoder::Mode;

bool supports(const AVCodec* codec, AVSampleFormat format) {
    if (!codec->sample_fmts) return false;
    for (const AVSampleFormat* f = codec->sample_fmts; *f != AV_SAMPLE_FMT_NONE; ++f) {
        if (*f == format) return true;
    }
    return false;
}

bool offersProfile(const AVCodec* codec, int profile) {
    if (!codec->profiles) return false;
    for (const AVProfile* p = codec->profiles; p->profile != FF_PROFILE_UNKNOWN; ++p) {
        if (p->profile == profile) return true;
    }
    return false;
}

// Our blocks are interleaved s16; every encoder takes one of these three.
AVSampleFormat inputFormat(const AVCodec* codec) {
    for (AVSampleFormat f : {AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_FLTP, AV_SAMPLE_FMT_FLT}) {
        if (supports(codec, f)) return f;
    }
    return AV_SAMPLE_FMT_NONE;
}

// Opens `codec` for 48 kHz stereo in the mode's profile, frame size and rate; null unless the
// opened encoder really works in units of the mode's frame count.
ContextPtr openContext(const AVCodec* codec, Mode mode) {
    const AVSampleFormat format = inputFormat(codec);
    if (format == AV_SAMPLE_FMT_NONE) return {};
    ContextPtr context(avcodec_alloc_context3(codec));
    if (!context) return {};
    context->sample_rate = SoundCastAACEncoder::sampleRate;
    context->sample_fmt = format;
    av_channel_layout_default(&context->ch_layout, SoundCastAACEncoder::channelCount);
    context->bit_rate = SoundCastAACEncoder::targetBitrate(mode);
    context->time_base = AVRational{1, SoundCastAACEncoder::sampleRate};
    context->profile = mode == Mode::aacELD ? FF_PROFILE_AAC_ELD : FF_PROFILE_AAC_LOW;
    // Raw access units: with a global header the stream configuration goes to extradata
    // instead of an ADTS header on every unit (libfdk_aac writes ADTS otherwise).
    context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

    AVDictionary* options = nullptr;
    if (mode == Mode::aacELD) {
        av_dict_set_int(&options, "frame_length", SoundCastAACEncoder::framesPerPacket(mode), 0);
    }
    if (std::strcmp(codec->name, "aac") == 0) {
        // FFmpeg's "fast" coefficient search takes half the CPU of its default two-loop search
        // (about 0.09 against 0.18-0.26 ms per 10 ms of audio on the 2-core machine), keeping
        // the capture queue's sound work well under 0.2 ms per 10 ms.
        av_dict_set(&options, "aac_coder", "fast", 0);
        // No mid/side search. The encoder re-runs its whole coefficient search up to five
        // more times per frame while a frame needs fewer bits than the rate allows (a tone,
        // quiet sound, identical channels), and the mid/side search is the dearest part of
        // each run: with it a 1 kHz tone costs about 0.3 ms of CPU per 10 ms of audio, without
        // it 0.05 ms; music-like sound costs a few percent less. Decoded SNR at 128 kbit/s
        // stays within about 1 dB (music 27.1 -> 27.0 dB, near-mono music 28.5 -> 27.3 dB,
        // a tone 26.7 -> 29.1 dB).
        av_dict_set(&options, "aac_ms", "0", 0);
    }
    const int opened = avcodec_open2(context.get(), codec, &options);
    av_dict_free(&options);
    if (opened < 0 || context->frame_size != SoundCastAACEncoder::framesPerPacket(mode)) return {};
    return context;
}

// The first encoder of the linked FFmpeg that opens in the mode, or nothing. FFmpeg's native
// "aac" encoder does AAC-LC only; AAC-ELD needs an encoder that lists the ELD profile.
std::pair<const AVCodec*, ContextPtr> findEncoder(Mode mode) {
    // FFmpeg's native encoder reports its average quantiser on stderr ("Qavg: ...") at every
    // close, and the capturer reopens it at each silence. Its information messages say nothing
    // a teacher can act on: unless the process chose a level of its own, only warnings and
    // errors are printed.
    static std::once_flag quietened;
    std::call_once(quietened, [] {
        if (av_log_get_level() == AV_LOG_INFO) av_log_set_level(AV_LOG_WARNING);
    });
    if (mode == Mode::aacLC) {
        const AVCodec* native = avcodec_find_encoder_by_name("aac");
        if (!native) native = avcodec_find_encoder(AV_CODEC_ID_AAC);
        if (!native) return {};
        ContextPtr context = openContext(native, mode);
        if (!context) return {};
        return {native, std::move(context)};
    }
    void* iterator = nullptr;
    while (const AVCodec* codec = av_codec_iterate(&iterator)) {
        if (codec->id != AV_CODEC_ID_AAC || !av_codec_is_encoder(codec)) continue;
        if (!offersProfile(codec, FF_PROFILE_AAC_ELD)) continue;
        if (ContextPtr context = openContext(codec, mode)) return {codec, std::move(context)};
    }
    return {};
}

}  // namespace

struct SoundCastAACEncoder::Codec {
    const AVCodec* codec = nullptr;
    ContextPtr context;  // null after a failed reset: every call then returns nothing
    FramePtr frame{av_frame_alloc()};
    PacketPtr packet{av_packet_alloc()};
    std::int64_t nextPts = 0;
    bool fed = false;  // a block went in since the context was opened

    bool prepareFrame(int frameCount);
    void fill(std::span<const std::int16_t> samples, int frameCount);
    std::optional<Bytes> receive();
    void drain();
    void close();
    ~Codec() { close(); }
};

// Drains the encoder, so it closes without blocks left in its queue.
void SoundCastAACEncoder::Codec::drain() {
    if (!context) return;
    if (avcodec_send_frame(context.get(), nullptr) == 0) {
        while (avcodec_receive_packet(context.get(), packet.get()) == 0)
            av_packet_unref(packet.get());
    }
}

void SoundCastAACEncoder::Codec::close() {
    drain();
    context.reset();
}

bool SoundCastAACEncoder::Codec::prepareFrame(int frameCount) {
    if (frame->nb_samples != frameCount || frame->format != context->sample_fmt) {
        av_frame_unref(frame.get());
        frame->format = context->sample_fmt;
        frame->nb_samples = frameCount;
        frame->sample_rate = context->sample_rate;
        if (av_channel_layout_copy(&frame->ch_layout, &context->ch_layout) < 0) return false;
        if (av_frame_get_buffer(frame.get(), 0) < 0) return false;
    }
    // The encoder may still hold a reference to the last block's buffer.
    return av_frame_make_writable(frame.get()) >= 0;
}

void SoundCastAACEncoder::Codec::fill(std::span<const std::int16_t> samples, int frameCount) {
    constexpr float scale = 1.0f / 32768.0f;
    switch (context->sample_fmt) {
        case AV_SAMPLE_FMT_S16:
            std::memcpy(frame->data[0], samples.data(),
                        static_cast<std::size_t>(frameCount) * 2 * sizeof(std::int16_t));
            break;
        case AV_SAMPLE_FMT_FLTP: {
            auto* left = reinterpret_cast<float*>(frame->data[0]);
            auto* right = reinterpret_cast<float*>(frame->data[1]);
            for (int i = 0; i < frameCount; ++i) {
                left[i] = samples[2 * i] * scale;
                right[i] = samples[2 * i + 1] * scale;
            }
            break;
        }
        default: {
            auto* out = reinterpret_cast<float*>(frame->data[0]);
            for (int i = 0; i < 2 * frameCount; ++i) out[i] = samples[i] * scale;
            break;
        }
    }
}

std::optional<Bytes> SoundCastAACEncoder::Codec::receive() {
    if (avcodec_receive_packet(context.get(), packet.get()) != 0) return std::nullopt;
    std::optional<Bytes> unit;
    if (packet->size > 0) unit.emplace(packet->data, packet->data + packet->size);
    av_packet_unref(packet.get());
    return unit;
}

SoundCastAACEncoder::SoundCastAACEncoder(Mode mode, std::unique_ptr<Codec> opened)
    : encoderMode(mode), codec(std::move(opened)) {}

SoundCastAACEncoder::~SoundCastAACEncoder() = default;

std::unique_ptr<SoundCastAACEncoder> SoundCastAACEncoder::make(Mode mode) {
    auto [found, context] = findEncoder(mode);
    if (!context) return nullptr;
    auto opened = std::make_unique<Codec>();
    if (!opened->frame || !opened->packet) return nullptr;
    opened->codec = found;
    opened->context = std::move(context);
    return std::unique_ptr<SoundCastAACEncoder>(new SoundCastAACEncoder(mode, std::move(opened)));
}

std::unique_ptr<SoundCastAACEncoder> SoundCastAACEncoder::make() {
    if (auto eld = make(Mode::aacELD)) {
        soundCastLog("音訊壓縮啟動：AudioToolbox AAC-ELD 48kHz Stereo @ 96kbps（10ms/包）");
        return eld;
    }
    if (auto lc = make(Mode::aacLC)) {
        soundCastLog("音訊壓縮啟動：AudioToolbox AAC-LC 48kHz Stereo @ 128kbps（21.3ms/包）");
        return lc;
    }
    return nullptr;
}

std::optional<Bytes> SoundCastAACEncoder::encodeFrame(std::span<const std::int16_t> interleavedPCM,
                                                      int frameCount) {
    if (!codec->context || frameCount != framesPerPacket()) return std::nullopt;
    if (interleavedPCM.size() < static_cast<std::size_t>(frameCount) * channelCount)
        return std::nullopt;
    if (!codec->prepareFrame(frameCount)) return std::nullopt;
    codec->fill(interleavedPCM, frameCount);
    codec->frame->pts = codec->nextPts;
    codec->nextPts += frameCount;
    codec->fed = true;

    AVCodecContext* context = codec->context.get();
    int sent = avcodec_send_frame(context, codec->frame.get());
    if (sent == AVERROR(EAGAIN)) {
        // A unit is still waiting: hand that one out and queue this block behind it.
        std::optional<Bytes> waiting = codec->receive();
        avcodec_send_frame(context, codec->frame.get());
        return waiting;
    }
    if (sent < 0) return std::nullopt;
    return codec->receive();  // nothing while the encoder is priming
}

void SoundCastAACEncoder::reset() {
    // An encoder given nothing since it was opened is a fresh stream already: the capturer
    // resets at every session start, stop, mute change and silence, often several in a row,
    // and reopening FFmpeg's native encoder costs about 3 ms of CPU.
    if (codec->context && !codec->fed) return;
    codec->nextPts = 0;
    codec->fed = false;
    if (codec->context && (codec->codec->capabilities & AV_CODEC_CAP_ENCODER_FLUSH)) {
        avcodec_flush_buffers(codec->context.get());
        return;
    }
    // Encoders without flush support (FFmpeg's native one) start a fresh stream by reopening.
    // FFmpeg's encoder state is about 1 MB. The old context is freed before the new one is
    // opened, so the new one takes the same memory. Opened the other way round, with the old
    // one kept until the next reset so that its memory would stay mapped, a broadcasting
    // console held up to three such blocks in the sound thread's heap for good, 2.5 MB more
    // after its first PulseAudio reconnection. Where the allocator hands the freed block back
    // to the kernel at once, the reopen faults it in again: about 4 ms of CPU a reset.
    codec->drain();
    av_frame_unref(codec->frame.get());
    codec->context.reset();
    codec->context = openContext(codec->codec, encoderMode);
}

int SoundCastAACEncoder::codecDelaySamples() const {
    return codec->context ? codec->context->initial_padding : 0;
}

}  // namespace velmora
