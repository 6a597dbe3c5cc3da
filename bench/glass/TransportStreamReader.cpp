/*
 * Receives an MPEG transport stream over UDP on the loopback port, on a thread of its own, and
 * feeds its H.264 packets to the decoder, whose pictures go to the sink given to the constructor.
 * Each packet's Annex B units are rewritten with four-byte big-endian length prefixes before
 * decoding. The shared running flag stops the thread: the demuxer's interrupt callback reads it,
 * and the receive timeout makes blocking reads return often enough to notice. The destructor
 * clears the flag and then joins the thread.
 */
#include "TransportStreamReader.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <memory>
#include <string>

namespace velmora::glass {

namespace {

struct InputClose {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct PacketFree {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using InputPtr = std::unique_ptr<AVFormatContext, InputClose>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

/// Where the next start code (00 00 01, or 00 00 00 01) begins at or after `from`, and its
/// length; the end of the unit when there is none.
std::pair<std::size_t, std::size_t> nextStartCode(ByteSpan bytes, std::size_t from) {
    // Stops three bytes before the end so the reads below stay in bounds.
    for (std::size_t i = from; i + 3 <= bytes.size(); ++i) {
        if (bytes[i] != 0 || bytes[i + 1] != 0) continue;
        if (bytes[i + 2] == 1) return {i, 3};
        // The four-byte form needs its own bounds check on the fourth byte.
        if (bytes[i + 2] == 0 && i + 4 <= bytes.size() && bytes[i + 3] == 1) return {i, 4};
    }
    return {bytes.size(), 0};
}

}  // namespace

Bytes TransportStreamReader::lengthPrefixed(ByteSpan annexB) {
    Bytes out;
    // Bytes before the first start code are dropped.
    auto [start, codeLength] = nextStartCode(annexB, 0);
    while (codeLength != 0) {
        const std::size_t begin = start + codeLength;
        const auto [next, nextLength] = nextStartCode(annexB, begin);
        std::size_t end = next;
        while (end > begin && annexB[end - 1] == 0) --end;  // trailing zero bytes
        const auto length = static_cast<std::uint32_t>(end - begin);
        // Empty units are skipped rather than written with a zero length.
        if (length > 0) {
            out.insert(
                out.end(),
                {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                 static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
            out.insert(out.end(), annexB.begin() + static_cast<std::ptrdiff_t>(begin),
                       annexB.begin() + static_cast<std::ptrdiff_t>(end));
        }
        start = next;
        codeLength = nextLength;
    }
    return out;
}

TransportStreamReader::TransportStreamReader(
    std::uint16_t port, std::function<void(const av::PictureView&)> onPicture) {
    // The sink is set before the thread starts, so the first decoded picture already has a
    // destination.
    decoder.setPictureSink(std::move(onPicture));
    reader = std::thread([this, port] { run(port); });
}

TransportStreamReader::~TransportStreamReader() {
    running = false;
    if (reader.joinable()) reader.join();
}

/// A demuxer context that gives up when the reader stops, and hands out whole PES packets as
/// soon as they are complete.
AVFormatContext* TransportStreamReader::newContext() {
    AVFormatContext* context = avformat_alloc_context();
    // A captureless lambda converts to the function pointer libavformat expects; a nonzero return
    // aborts the blocking call.
    context->interrupt_callback.callback = [](void* self) {
        return static_cast<TransportStreamReader*>(self)->running ? 0 : 1;
    };
    context->interrupt_callback.opaque = this;
    context->flags |= AVFMT_FLAG_NOBUFFER | AVFMT_FLAG_NOPARSE;
    return context;
}

void TransportStreamReader::run(std::uint16_t port) {
    AVDictionary* options = nullptr;
    av_dict_set(&options, "timeout", "500000", 0);  // µs: lets the interrupt be seen
    av_dict_set(&options, "fifo_size", "100000", 0);
    av_dict_set(&options, "overrun_nonfatal", "1", 0);
    const std::string url = "udp://127.0.0.1:" + std::to_string(port);
    const AVInputFormat* format = av_find_input_format("mpegts");
    InputPtr input;
    // Opening is retried until it succeeds or the reader is stopped.
    while (running && !input) {
        AVFormatContext* context = newContext();  // a failed open frees it
        if (avformat_open_input(&context, url.c_str(), format, &options) == 0) input.reset(context);
    }
    av_dict_free(&options);
    // Stopped before any stream was opened.
    if (!input) return;
    PacketPtr packet(av_packet_alloc());
    while (running) {
        const int result = av_read_frame(input.get(), packet.get());
        // Timeouts and empty reads are transient, so the loop continues and rechecks running.
        if (result == AVERROR(EAGAIN) || result == AVERROR(ETIMEDOUT)) continue;
        if (result < 0) {
            // The interrupt callback fired, so the reader is stopping; other errors skip only the
            // failed read.
            if (result == AVERROR_EXIT) break;
            continue;
        }
        const auto* stream = input->streams[packet->stream_index];
        // Packets of other streams are ignored.
        if (stream->codecpar->codec_id == AV_CODEC_ID_H264) {
            const Bytes unit =
                lengthPrefixed(ByteSpan(packet->data, static_cast<std::size_t>(packet->size)));
            if (!unit.empty() && decoder.decode(unit, std::nullopt, std::nullopt)) ++pictures;
        }
        // Unreferencing lets the same packet be reused by the next read.
        av_packet_unref(packet.get());
    }
}

}  // namespace velmora::glass
