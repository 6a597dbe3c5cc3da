/*
 * Decides how a payload goes out on multicast and splits chunked payloads into datagrams. plan
 * sends small non-video payloads and already-formatted datagrams unchanged, drops payloads beyond
 * maxChunkedPayload and chunks the rest. build writes every chunk and parity header, and each
 * parity payload, into one reused block. Each datagram views its header there and its slice of the
 * payload, so the views last only while the payload lives and until build runs again.
 */
#include "multicast/MulticastDatagram.h"

#include <algorithm>
#include <cstring>

#include "media/MediaMagic.h"
#include "multicast/XorBlock.h"

namespace velmora {

namespace {

// Byte 4 of a video frame, and of the video frame inside a tier packet, is its keyframe flag.
constexpr std::size_t videoKeyframeByte = 4;
constexpr std::size_t tierKeyframeByte = MediaMagic::tierHeaderSize + videoKeyframeByte;

void writeTag(std::uint8_t* out, std::string_view magic, std::uint32_t messageID) {
    std::memcpy(out, magic.data(), 4);
    storeBE32(out + 4, messageID);
}

}  // namespace

bool MulticastDatagram::isTierPacket(ByteSpan payload) {
    return payload.size() >= tierKeyframeByte + 1 && hasMagic(payload, MediaMagic::tierPacket);
}

bool MulticastDatagram::isUrgent(ByteSpan payload) {
    // A video frame is urgent only when its keyframe byte is 1, and a tier packet by its inner
    // frame's byte; anything else is urgent.
    if (isVideoFrame(payload)) {
        return payload.size() > videoKeyframeByte && payload[videoKeyframeByte] == 1;
    }
    if (isTierPacket(payload)) return payload[tierKeyframeByte] == 1;
    return true;
}

MulticastDatagram::Plan MulticastDatagram::plan(ByteSpan payload) {
    // Already a datagram of this format (a relay forwarding what it received).
    if (hasMagic(payload, chunkMagic) || hasMagic(payload, fecMagic)) return Plan::direct;
    // Video is chunked even when small, so it always travels with parity.
    bool video = isVideoFrame(payload) || isTierPacket(payload);
    if (!video && payload.size() <= directSendLimit) return Plan::direct;
    if (payload.size() > maxChunkedPayload) return Plan::drop;
    return Plan::chunked;
}

Bytes MulticastDatagramBuilder::Datagram::joined() const {
    Bytes out;
    out.reserve(size());
    appendBytes(out, header);
    appendBytes(out, payload);
    return out;
}

std::span<const MulticastDatagramBuilder::Datagram> MulticastDatagramBuilder::build(
    ByteSpan payload, std::uint32_t messageID) {
    using D = MulticastDatagram;
    datagrams.clear();
    if (payload.empty() || payload.size() > D::maxChunkedPayload) return {};

    const std::size_t count = D::chunkCount(payload.size());
    const std::size_t groups = (count + D::fecGroupSize - 1) / D::fecGroupSize;
    // One header per chunk, plus per group a parity header and a full-size parity payload; groups
    // rounds up, so 7 chunks in groups of 5 would make 2.
    const std::size_t blockSize =
        count * D::chunkHeaderSize + groups * (D::fecHeaderSize + D::maxChunkPayload);
    // The block only grows, which keeps the views into it valid for this call's datagrams.
    if (block.size() < blockSize) block.resize(blockSize);
    datagrams.reserve(count + groups);
    std::uint8_t* out = block.data();

    const bool paced = count >= D::pacedChunkCount;
    for (std::size_t groupStart = 0; groupStart < count; groupStart += D::fecGroupSize) {
        const std::size_t groupLen = std::min(D::fecGroupSize, count - groupStart);
        // A group of one chunk (and so a one-chunk message) gets no parity.
        std::uint8_t* fec = nullptr;
        if (groupLen >= 2) {
            // The parity slot is reserved ahead of its group's chunk headers, though its datagram
            // is pushed after the group's last chunk.
            fec = out;
            out += D::fecHeaderSize + D::maxChunkPayload;
        }
        XorSource covered[D::fecGroupSize];
        std::uint16_t lengthXor = 0;
        std::size_t longest = 0;
        for (std::size_t index = groupStart; index < groupStart + groupLen; ++index) {
            const std::size_t offset = index * D::maxChunkPayload;
            const ByteSpan chunk =
                payload.subspan(offset, std::min(D::maxChunkPayload, payload.size() - offset));
            writeTag(out, D::chunkMagic, messageID);
            storeBE16(out + 8, static_cast<std::uint16_t>(index));
            storeBE16(out + 10, static_cast<std::uint16_t>(count));
            datagrams.push_back({ByteSpan(out, D::chunkHeaderSize), chunk, false});
            out += D::chunkHeaderSize;

            covered[index - groupStart] = {chunk.data(), chunk.size()};
            // The length XOR lets the receiver recover a lost chunk's size, and the parity spans
            // the longest chunk of the group.
            lengthXor ^= static_cast<std::uint16_t>(chunk.size());
            longest = std::max(longest, chunk.size());
            if (fec && index + 1 == groupStart + groupLen) {
                std::uint8_t* parity = fec + D::fecHeaderSize;
                xorSources(parity, longest, std::span(covered, groupLen));
                writeTag(fec, D::fecMagic, messageID);
                storeBE16(fec + 8, static_cast<std::uint16_t>(groupStart));
                storeBE16(fec + 10, static_cast<std::uint16_t>(groupLen));
                storeBE16(fec + 12, static_cast<std::uint16_t>(count));
                storeBE16(fec + 14, lengthXor);
                datagrams.push_back(
                    {ByteSpan(fec, D::fecHeaderSize), ByteSpan(parity, longest), false});
            }
            // When paced, the first chunk datagram of every group after the first gets a pause;
            // with groups of 5 that is after chunks 5, 10, 15.
            if (paced && index > 0 && index % D::fecGroupSize == 0)
                datagrams.back().pauseAfter = true;
        }
    }
    return datagrams;
}

}  // namespace velmora
