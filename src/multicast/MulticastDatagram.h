#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "media/MediaMagic.h"
#include "platform/Bytes.h"

namespace velmora {

/// @brief The multicast datagram format: how one payload becomes UDP datagrams.
///
/// Small non-video payloads travel as they are. Video frames, tier packets and large payloads
/// are cut into numbered chunks of at most 1360 bytes ("VLMC"), and every group of eight
/// chunks is followed by one XOR parity datagram ("VLFE") from which a receiver can rebuild
/// one lost chunk of the group.
///
///   VLMC: magic, message id (BE32), chunk index (BE16), chunk count (BE16), payload
///   VLFE: magic, message id (BE32), group start (BE16), group length (BE16),
///         chunk count (BE16), XOR of the covered payload lengths (BE16), XOR of the covered
///         payloads each zero-padded to the longest
struct MulticastDatagram {
    static constexpr std::string_view videoMagic = MediaMagic::encodedVideo;
    static constexpr std::string_view chunkMagic = "VLMC";
    static constexpr std::string_view fecMagic = "VLFE";
    static constexpr std::size_t chunkHeaderSize = 12;
    static constexpr std::size_t fecHeaderSize = 16;
    static constexpr std::size_t fecGroupSize = 8;
    static constexpr std::size_t maxChunkPayload = 1360;
    static constexpr std::size_t directSendLimit = 1472;
    static constexpr std::size_t maxChunkCount = 65'535;
    static constexpr std::size_t maxChunkedPayload = maxChunkCount * maxChunkPayload;
    /// Large frames pause this long after every eighth chunk to spread a keyframe burst.
    static constexpr unsigned pacingPauseMicros = 40;
    /// Only messages of at least this many chunks are paced.
    static constexpr std::size_t pacedChunkCount = 17;

    // Neither datagram kind may be fragmented.
    static_assert(chunkHeaderSize + maxChunkPayload <= directSendLimit);
    static_assert(fecHeaderSize + maxChunkPayload <= directSendLimit);

    /// How `send` treats a payload.
    enum class Plan {
        direct,   // one datagram, the payload unchanged
        chunked,  // chunks and parity under a new message identifier
        drop,     // too large for 65 535 chunks
    };

    static bool isVideoFrame(ByteSpan payload) { return hasMagic(payload, videoMagic); }
    /// A "VLT2" packet long enough to carry the header of an inner video frame.
    static bool isTierPacket(ByteSpan payload);
    /// Keyframes and everything that is not video (sound, probes, other data) keep four times
    /// the queue headroom of delta frames.
    static bool isUrgent(ByteSpan payload);
    static Plan plan(ByteSpan payload);
    /// ceil(size / 1360).
    static std::size_t chunkCount(std::size_t payloadSize) {
        return (payloadSize + maxChunkPayload - 1) / maxChunkPayload;
    }
};

/// @brief The send side of the chunked format, free of sockets: turns one payload into its
/// chunk and parity datagrams, in sending order, with the pacing points marked.
///
/// A datagram is its header followed by its payload, given as two views so a sender passes
/// them to sendmsg() as two iovecs: a chunk's payload is a view into the caller's payload (never
/// copied), a parity payload and every header live in one block that is reused from message to
/// message, so building allocates nothing once the block has grown to the largest message.
class MulticastDatagramBuilder {
  public:
    struct Datagram {
        ByteSpan header;   // 12 bytes ("VLMC") or 16 ("VLFE")
        ByteSpan payload;  // 1 to 1360 bytes
        /// Pause `pacingPauseMicros` after sending this datagram.
        bool pauseAfter = false;

        std::size_t size() const { return header.size() + payload.size(); }
        /// Header and payload in one buffer, for senders without scatter-gather.
        Bytes joined() const;
    };

    /// Builds the datagrams of a payload planned as `chunked`. Returns them in sending order;
    /// the views stay valid until the next call and while `payload` lives. An empty or oversize
    /// payload gives none.
    std::span<const Datagram> build(ByteSpan payload, std::uint32_t messageID);

  private:
    std::vector<std::uint8_t> block;
    std::vector<Datagram> datagrams;
};

}  // namespace velmora
