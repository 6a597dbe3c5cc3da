/*
 * Adapts PeerConnection to the narrow PeerLink interface the classroom session uses, and supplies
 * the factory that makes one per endpoint. Each override forwards straight to the owned
 * connection, so queueing, threading and callback delivery are exactly those of PeerConnection.
 * The link owns its connection by value, so destroying the link cancels the connection and no
 * callback runs after that.
 */
#include "net/PeerConnection.h"
#include "net/PeerLink.h"

namespace velmora {

namespace {

/// A PeerConnection seen through the session's narrow interface.
class PeerConnectionLink final : public PeerLink {
  public:
    // Uses the endpoint-and-queue constructor, so the connection gets
    // PeerTransport::webSocketParameters(); `loop` becomes its command queue and must outlive the
    // link.
    PeerConnectionLink(const PeerEndpoint& endpoint, EventLoop& loop)
        : connection(endpoint, loop) {}

    void start() override { connection.start(); }
    void send(const CommandMessage& message) override { connection.send(message); }
    void sendPrepackedFrame(SharedBytes data, bool isKeyframe, bool isH264) override {
        connection.sendPrepackedFrame(std::move(data), isKeyframe, isH264);
    }
    void sendSoundCast(SharedBytes packet) override { connection.sendSoundCast(std::move(packet)); }
    void close() override { connection.close(); }
    bool isClosedState() const override { return connection.isClosedState(); }
    std::optional<PeerEndpoint> remoteEndpoint() const override {
        return connection.remoteEndpoint();
    }
    void setOnStateChange(std::function<void(PeerConnectionState)> callback) override {
        connection.setOnStateChange(std::move(callback));
    }
    void setOnCommand(std::function<void(CommandMessage)> callback) override {
        connection.setOnCommand(std::move(callback));
    }
    void setOnKeyframeNeeded(std::function<void()> callback) override {
        connection.setOnKeyframeNeeded(std::move(callback));
    }
    void setOnConnectionLost(std::function<void()> callback) override {
        connection.setOnConnectionLost(std::move(callback));
    }

  private:
    PeerConnection connection;
};

}  // namespace

// Each call of the returned function makes a new, unstarted link; nothing touches the network
// until start().
PeerLinkFactory peerConnectionFactory() {
    return [](const PeerEndpoint& endpoint, EventLoop& loop) -> std::unique_ptr<PeerLink> {
        return std::make_unique<PeerConnectionLink>(endpoint, loop);
    };
}

}  // namespace velmora
