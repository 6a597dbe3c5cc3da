#pragma once

#include "platform/Bytes.h"
#include "protocol/StreamTier.h"

namespace velmora {

/// @brief Where the broadcaster hands what it produces: every packed primary frame, every
/// frame of either tier for the relay tiers, and every sound packet. Called on the encoders'
/// output threads and the sound capturer's queue; an implementation must not block.
class BroadcastSink {
  public:
    virtual ~BroadcastSink() = default;
    virtual void onFrame(const Bytes& frame) = 0;
    virtual void onSimulcastFrame(StreamTier tier, const Bytes& frame) = 0;
    virtual void onSoundCastPacket(const Bytes& packet) = 0;
};

}  // namespace velmora
