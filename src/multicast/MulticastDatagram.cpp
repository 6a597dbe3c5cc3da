#include "multicast/MulticastDatagram.h"

#include <algorithm>
#include <cstring>

#include "media/MediaMagic.h"

namespace velmora {

namespace {

// Byte 4 of a video frame, and of the video frame inside a tier packet, is its keyframe flag.
constexpr std::size_t videoKeyframeByte = 4;
constexpr std::size_t tierKeyframeByte = MediaMagic::tierHeaderSize + videoKeyframeByte;

// Copies one chunk into its datagram and folds it into the group's parity, eight bytes at a
// time (the loads go through memcpy: neither pointer is aligned).
void copyAndFold(std::uint8_t* dst, const std::uint8_t* src, std::size_t size,
                 std::uint8_t* parity) {
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::uint64_t acc;
        std::memcpy(&word, src + i, 8);
        std::memcpy(dst + i, &word, 8);
        std::memcpy(&acc, parity + i, 8);
        acc ^= word;
        std::memcpy(parity + i, &acc, 8);
    }
    for (; i < size; ++i) {
        dst[i] = src[i];
        parity[i] ^= src[i];
    }
}

void writeTag(std::uint8_t* out, std::string_view magic, std::uint32_t messageID) {
    std::memcpy(out, magic.data(), 4);
    storeBE32(out + 4, messageID);
}

}  // namespace

bool MulticastDatagram::isTierPacket(ByteSpan payload) {
    return payload.size() >= tierKeyframeByte + 1 && hasMagic(payload, MediaMagic::tierPacket);
}

bool MulticastDatagram::isUrgent(ByteSpan payload) {
    if (isVideoFrame(payload)) {
        return payload.size() > videoKeyframeByte && payload[videoKeyframeByte] == 1;
    }
    if (isTierPacket(payload)) return payload[tierKeyframeByte] == 1;
    return true;
}

MulticastDatagram::Plan MulticastDatagram::plan(ByteSpan payload) {
    // Already a datagram of this format (a relay forwarding what it received).
    if (hasMagic(payload, chunkMagic) || hasMagic(payload, fecMagic)) return Plan::direct;
    bool video = isVideoFrame(payload) || isTierPacket(payload);
    if (!video && payload.size() <= directSendLimit) return Plan::direct;
    if (payload.size() > maxChunkedPayload) return Plan::drop;
    return Plan::chunked;
}

std::span<const MulticastDatagramBuilder::Datagram> MulticastDatagramBuilder::build(
    ByteSpan payload, std::uint32_t messageID) {
    using D = MulticastDatagram;
    entries.clear();
    datagrams.clear();
    if (payload.empty() || payload.size() > D::maxChunkedPayload) return {};

    const std::size_t count = D::chunkCount(payload.size());
    const std::size_t groups = (count + D::fecGroupSize - 1) / D::fecGroupSize;
    const std::size_t total = count * D::chunkHeaderSize + payload.size() +
                              groups * (D::fecHeaderSize + D::maxChunkPayload);
    if (block.size() < total) block.resize(total);
    used = 0;

    alignas(8) std::uint8_t parity[D::maxChunkPayload];
    const bool paced = count >= D::pacedChunkCount;
    for (std::size_t groupStart = 0; groupStart < count; groupStart += D::fecGroupSize) {
        const std::size_t groupLen = std::min(D::fecGroupSize, count - groupStart);
        std::uint16_t lengthXor = 0;
        std::size_t longest = 0;
        std::memset(parity, 0, D::maxChunkPayload);
        for (std::size_t index = groupStart; index < groupStart + groupLen; ++index) {
            const std::size_t offset = index * D::maxChunkPayload;
            const std::size_t size = std::min(D::maxChunkPayload, payload.size() - offset);
            std::uint8_t* out = reserve(D::chunkHeaderSize + size);
            writeTag(out, D::chunkMagic, messageID);
            storeBE16(out + 8, static_cast<std::uint16_t>(index));
            storeBE16(out + 10, static_cast<std::uint16_t>(count));
            copyAndFold(out + D::chunkHeaderSize, payload.data() + offset, size, parity);
            lengthXor ^= static_cast<std::uint16_t>(size);
            longest = std::max(longest, size);

            // A group of one chunk (and so a one-chunk message) gets no parity.
            const bool groupEnds = index + 1 == groupStart + groupLen;
            if (groupEnds && groupLen >= 2) {
                std::uint8_t* fec = reserve(D::fecHeaderSize + longest);
                writeTag(fec, D::fecMagic, messageID);
                storeBE16(fec + 8, static_cast<std::uint16_t>(groupStart));
                storeBE16(fec + 10, static_cast<std::uint16_t>(groupLen));
                storeBE16(fec + 12, static_cast<std::uint16_t>(count));
                storeBE16(fec + 14, lengthXor);
                std::memcpy(fec + D::fecHeaderSize, parity, longest);
            }
            if (paced && index > 0 && index % D::fecGroupSize == 0)
                entries.back().pauseAfter = true;
        }
    }

    datagrams.reserve(entries.size());
    for (const Entry& entry : entries) {
        datagrams.push_back({ByteSpan(block.data() + entry.offset, entry.size), entry.pauseAfter});
    }
    return datagrams;
}

std::uint8_t* MulticastDatagramBuilder::reserve(std::size_t size) {
    entries.push_back({used, size, false});
    std::uint8_t* at = block.data() + used;
    used += size;
    return at;
}

}  // namespace velmora
