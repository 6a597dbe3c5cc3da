/*
 * Adapts the room's mDNS PeerBrowser to the session's DiscoverySource interface. The factory
 * builds one source per event loop, and each source owns a browser whose callbacks run on that
 * loop. The source forwards the discovered and lost handlers and start unchanged.
 */
#include "net/DiscoverySource.h"

namespace velmora {

namespace {

/// The room's mDNS browser seen through the session's narrow interface.
class PeerBrowserSource final : public DiscoverySource {
  public:
    // The browser keeps a pointer to the loop, so the loop must outlive this source.
    explicit PeerBrowserSource(EventLoop& loop) : browser(&loop) {}

    void setOnPeerDiscovered(PeerBrowser::DiscoveredHandler handler) override {
        browser.setOnPeerDiscovered(std::move(handler));
    }
    void setOnPeerLost(PeerBrowser::LostHandler handler) override {
        browser.setOnPeerLost(std::move(handler));
    }
    void start() override { browser.start(); }

  private:
    PeerBrowser browser;
};

}  // namespace

DiscoverySourceFactory peerBrowserFactory() {
    return [](EventLoop& loop) -> std::unique_ptr<DiscoverySource> {
        return std::make_unique<PeerBrowserSource>(loop);
    };
}

}  // namespace velmora
