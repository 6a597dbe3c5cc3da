/*
 * Pins PeerConnection's wire magics and header sizes, and checks that packWireFrame and
 * inspectWireFrame agree on a frame's kind.
 */
#include <gtest/gtest.h>

#include "media/RelayFramePacket.h"
#include "net/PeerConnection.h"

namespace velmora {
namespace {

TEST(PeerConnectionFormatTest, Constants) {
    EXPECT_EQ(PeerConnection::frameMagic, "VLFR");
    EXPECT_EQ(PeerConnection::tier2Magic, "VLT2");
    EXPECT_EQ(PeerConnection::tier2HeaderSize, 17u);
    EXPECT_EQ(PeerConnection::audioMagic, "VLAU");
    EXPECT_EQ(PeerConnection::soundCastMagic, "VLS2");
    EXPECT_EQ(PeerConnection::soundCastHeaderSize, 16u);
}

TEST(PeerConnectionFormatTest, WrapsAndInspectsFrames) {
    Bytes delta{'V', 'L', 'H', 'V', 0, 0, 0, 0, 0, 0x41};
    PackedWireFrame packed = PeerConnection::packWireFrame(delta);
    // A VLHV-prefixed payload is packed as an H.264 delta, and inspecting the packed bytes gives
    // the matching pair of flags.
    EXPECT_TRUE(packed.isH264);
    EXPECT_FALSE(packed.isKeyframe);
    EXPECT_EQ(PeerConnection::inspectWireFrame(packed.wire), (WireFrameKind{false, true}));

    // Bytes starting FF D8 FF inspect to the reverse pair of flags from the H.264 delta.
    Bytes jpeg{0xFF, 0xD8, 0xFF};
    EXPECT_EQ(PeerConnection::inspectWireFrame(PeerConnection::packWireFrame(jpeg).wire),
              (WireFrameKind{true, false}));
    // A router's tier packet and the direct-student form of the same frame agree.
    RelayFramePacket tier{StreamTier::primary, 1, 2, delta};
    EXPECT_EQ(PeerConnection::inspectWireFrame(tier.pack()),
              PeerConnection::inspectWireFrame(tier.asVLFRWireData()));
}

}  // namespace
}  // namespace velmora
