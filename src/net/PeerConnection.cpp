#include "net/PeerConnection.h"

namespace velmora {

PackedWireFrame PeerConnection::packWireFrame(ByteSpan frame) {
    return WireFrame::pack(frame);
}

WireFrameKind PeerConnection::inspectWireFrame(ByteSpan wire) {
    return WireFrame::inspect(wire);
}

}  // namespace velmora
