#pragma once

#include <functional>
#include <memory>

#include "net/PeerBrowser.h"

namespace velmora {

/// @brief What the classroom session uses of discovery: services found (with their TXT data)
/// and lost, delivered on the loop the source was made with. PeerBrowser in the console, a
/// scripted fake in tests.
class DiscoverySource {
  public:
    virtual ~DiscoverySource() = default;
    virtual void setOnPeerDiscovered(PeerBrowser::DiscoveredHandler handler) = 0;
    virtual void setOnPeerLost(PeerBrowser::LostHandler handler) = 0;
    virtual void start() = 0;
};

/// Makes a discovery source whose events land on `callbackLoop` (which outlives it).
using DiscoverySourceFactory =
    std::function<std::unique_ptr<DiscoverySource>(EventLoop& callbackLoop)>;

/// Real discovery: a PeerBrowser of the room's control services.
DiscoverySourceFactory peerBrowserFactory();

}  // namespace velmora
