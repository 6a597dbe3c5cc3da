/*
 * Writes and reads the 24-byte APVD header ahead of the encoded frame: magic, display ID, index,
 * keyframe byte, timestamp, width, height and two reserved zeros, with all multi-byte fields
 * big-endian.
 */
#include "media/MultiDisplayStreamPacket.h"

namespace velmora {

Bytes MultiDisplayStreamPacket::pack() const {
    Bytes out;
    out.reserve(headerSize + videoData.size());
    appendText(out, magic);
    appendBE32(out, displayID);
    appendU8(out, displayIndex);
    appendU8(out, isKeyframe ? 1 : 0);
    appendBE64(out, ptsNanoseconds);
    appendBE16(out, width);
    appendBE16(out, height);
    appendBE16(out, 0);  // reserved
    appendBytes(out, videoData);
    return out;
}

std::optional<MultiDisplayStreamPacket> MultiDisplayStreamPacket::unpack(ByteSpan data) {
    // Only the header is required, so an empty frame still unpacks; the reserved bytes at 22 and
    // 23 are not checked.
    if (data.size() < headerSize || !hasMagic(data, magic)) return std::nullopt;
    MultiDisplayStreamPacket packet;
    packet.displayID = loadBE32(data.data() + 4);
    packet.displayIndex = data[8];
    packet.isKeyframe = data[9] == 1;
    packet.ptsNanoseconds = loadBE64(data.data() + 10);
    packet.width = loadBE16(data.data() + 18);
    packet.height = loadBE16(data.data() + 20);
    packet.videoData.assign(data.begin() + headerSize, data.end());
    return packet;
}

}  // namespace velmora
