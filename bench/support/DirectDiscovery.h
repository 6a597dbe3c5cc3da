/*
 * Reports a fixed list of peers as discovered by posting one event-loop task per peer when start
 * runs, with no daemon involved; lost-peer handlers are ignored.
 */
#pragma once

#include <utility>
#include <vector>

#include "net/DiscoverySource.h"
#include "platform/EventLoop.h"

namespace velmora::bench {

/// Reports the given students itself, all at once, without a daemon.
class DirectDiscovery final : public DiscoverySource {
  public:
    DirectDiscovery(EventLoop& loop, std::vector<PeerBrowser::DiscoveredPeer> peers)
        : loop(loop), peers(std::move(peers)) {}
    void setOnPeerDiscovered(PeerBrowser::DiscoveredHandler h) override { handler = std::move(h); }
    void setOnPeerLost(PeerBrowser::LostHandler) override {}
    void start() override {
        // Each task captures this and calls the handler later, so set the handler before the tasks
        // run and keep this object alive until then.
        for (const auto& peer : peers) loop.post([this, peer] { handler(peer); });
    }

  private:
    EventLoop& loop;
    std::vector<PeerBrowser::DiscoveredPeer> peers;
    PeerBrowser::DiscoveredHandler handler;
};

}  // namespace velmora::bench
