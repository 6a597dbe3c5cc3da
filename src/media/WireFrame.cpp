/*
 * Wraps a frame in the "VLFR" magic for direct delivery, and classifies finished video messages by
 * the keyframe byte of the "VLHV" frame they carry. A tier packet is checked first, then a wire
 * frame.
 */
#include "media/WireFrame.h"

namespace velmora {

namespace {
// The inner "VLHV" keyframe byte sits right after its magic.
constexpr std::size_t keyframeByte = 4;
}  // namespace

PackedWireFrame WireFrame::pack(ByteSpan frame) {
    PackedWireFrame packed;
    packed.isH264 = frame.size() > keyframeByte && hasMagic(frame, MediaMagic::encodedVideo);
    // A payload that is not "VLHV" counts as a keyframe, so queues never drop it as a delta.
    packed.isKeyframe = packed.isH264 ? frame[keyframeByte] == 1 : true;
    packed.wire.reserve(headerSize + frame.size());
    appendText(packed.wire, magic);
    appendBytes(packed.wire, frame);
    return packed;
}

WireFrameKind WireFrame::inspect(ByteSpan wire) {
    constexpr std::size_t tierInner = MediaMagic::tierHeaderSize;
    if (wire.size() >= tierInner + keyframeByte + 1 && hasMagic(wire, MediaMagic::tierPacket) &&
        hasMagicAt(wire, tierInner, MediaMagic::encodedVideo)) {
        return {wire[tierInner + keyframeByte] == 1, true};
    }
    if (wire.size() >= headerSize + keyframeByte + 1 && hasMagic(wire, magic) &&
        hasMagicAt(wire, headerSize, MediaMagic::encodedVideo)) {
        return {wire[headerSize + keyframeByte] == 1, true};
    }
    // Anything else is reported as a non-H.264 keyframe.
    return {true, false};
}

}  // namespace velmora
