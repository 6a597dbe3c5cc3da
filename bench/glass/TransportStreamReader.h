#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#include "LibavDecoders.h"
#include "platform/Bytes.h"

struct AVFormatContext;

namespace velmora::glass {

/// @brief The receiving end of the baseline pipeline: an MPEG-TS stream over UDP on a local
/// port, demultiplexed with libavformat (no parser, no buffering: each PES packet is one
/// access unit as ffmpeg's muxer writes it) and decoded by the student's own H.264 decoder,
/// on a thread of its own. Every decoded picture goes to `onPicture`.
class TransportStreamReader {
  public:
    TransportStreamReader(std::uint16_t port,
                          std::function<void(const av::PictureView&)> onPicture);
    ~TransportStreamReader();
    TransportStreamReader(const TransportStreamReader&) = delete;
    TransportStreamReader& operator=(const TransportStreamReader&) = delete;

    /// Access units decoded into a picture so far.
    std::uint64_t decoded() const { return pictures; }

    /// An Annex B access unit (start codes) with 4-byte big-endian lengths instead.
    static Bytes lengthPrefixed(ByteSpan annexB);

  private:
    void run(std::uint16_t port);
    AVFormatContext* newContext();

    av::H264Decoder decoder{false};
    std::atomic<bool> running{true};
    std::atomic<std::uint64_t> pictures{0};
    std::thread reader;
};

}  // namespace velmora::glass
