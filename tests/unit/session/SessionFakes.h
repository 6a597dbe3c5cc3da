#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/DiscoverySource.h"
#include "net/PeerLink.h"
#include "platform/VirtualEventLoop.h"
#include "session/SessionPorts.h"

namespace velmora::testing {

/// What a test sees of one link the session made: what was sent, and the session's callbacks.
struct LinkRecord {
    PeerEndpoint endpoint;
    EventLoop* loop = nullptr;
    std::vector<CommandMessage> sent;
    bool started = false;
    bool closed = false;
    bool alive = true;  // the session still owns the link
    std::optional<PeerEndpoint> remote;
    std::function<void(PeerConnectionState)> onState;
    std::function<void(CommandMessage)> onCommand;
    std::function<void()> onKeyframe;
    std::function<void()> onLost;

    std::vector<CommandMessage> sentOfType(CommandType type) const {
        std::vector<CommandMessage> out;
        for (const auto& m : sent) {
            if (m.type == type) out.push_back(m);
        }
        return out;
    }
    /// The student sends a message (delivered on the session's loop, as a connection does).
    void receive(CommandMessage message) {
        loop->post([this, message = std::move(message)] {
            if (alive && onCommand) onCommand(message);
        });
    }
    /// The connection is lost (the student crashed, a connect failed).
    void lose() {
        closed = true;
        loop->post([this] {
            if (alive && onLost) onLost();
        });
    }
    void becomeReady(PeerEndpoint remoteEnd) {
        remote = std::move(remoteEnd);
        loop->post([this] {
            if (alive && onState) onState(PeerConnectionState::ready);
        });
    }
};

class FakeLink final : public PeerLink {
  public:
    explicit FakeLink(std::shared_ptr<LinkRecord> record) : record(std::move(record)) {}
    ~FakeLink() override { record->alive = false; }

    void start() override { record->started = true; }
    void send(const CommandMessage& message) override {
        if (!record->closed) record->sent.push_back(message);
    }
    void sendPrepackedFrame(SharedBytes, bool, bool) override {}
    void sendSoundCast(SharedBytes) override {}
    void close() override {
        if (record->closed) return;
        record->closed = true;
        if (record->onLost) {
            record->loop->post([r = record] {
                if (r->alive && r->onLost) r->onLost();
            });
        }
    }
    bool isClosedState() const override { return record->closed; }
    std::optional<PeerEndpoint> remoteEndpoint() const override { return record->remote; }
    void setOnStateChange(std::function<void(PeerConnectionState)> c) override {
        record->onState = std::move(c);
    }
    void setOnCommand(std::function<void(CommandMessage)> c) override {
        record->onCommand = std::move(c);
    }
    void setOnKeyframeNeeded(std::function<void()> c) override {
        record->onKeyframe = std::move(c);
    }
    void setOnConnectionLost(std::function<void()> c) override { record->onLost = std::move(c); }

  private:
    std::shared_ptr<LinkRecord> record;
};

/// Every link the session opened, in order.
struct FakeNetwork {
    std::vector<std::shared_ptr<LinkRecord>> links;

    PeerLinkFactory factory() {
        return [this](const PeerEndpoint& endpoint, EventLoop& loop) -> std::unique_ptr<PeerLink> {
            auto record = std::make_shared<LinkRecord>();
            record->endpoint = endpoint;
            record->loop = &loop;
            links.push_back(record);
            return std::make_unique<FakeLink>(record);
        };
    }
    /// The newest link to an endpoint.
    std::shared_ptr<LinkRecord> latest(const PeerEndpoint& endpoint) const {
        for (auto it = links.rbegin(); it != links.rend(); ++it) {
            if ((*it)->endpoint == endpoint) return *it;
        }
        return nullptr;
    }
    std::size_t countTo(const PeerEndpoint& endpoint) const {
        std::size_t n = 0;
        for (const auto& link : links) n += link->endpoint == endpoint;
        return n;
    }
};

struct FakeDiscovery {
    EventLoop* loop = nullptr;
    PeerBrowser::DiscoveredHandler onDiscovered;
    PeerBrowser::LostHandler onLost;
    bool started = false;

    DiscoverySourceFactory factory() {
        return [this](EventLoop& l) -> std::unique_ptr<DiscoverySource> {
            loop = &l;
            return std::make_unique<Source>(*this);
        };
    }
    void discover(PeerBrowser::DiscoveredPeer peer) {
        loop->post([this, peer] {
            if (onDiscovered) onDiscovered(peer);
        });
    }
    void lose(PeerEndpoint endpoint) {
        loop->post([this, endpoint] {
            if (onLost) onLost(endpoint);
        });
    }

  private:
    struct Source final : DiscoverySource {
        explicit Source(FakeDiscovery& owner) : owner(owner) {}
        ~Source() override {
            owner.onDiscovered = {};
            owner.onLost = {};
        }
        void setOnPeerDiscovered(PeerBrowser::DiscoveredHandler h) override {
            owner.onDiscovered = std::move(h);
        }
        void setOnPeerLost(PeerBrowser::LostHandler h) override { owner.onLost = std::move(h); }
        void start() override { owner.started = true; }
        FakeDiscovery& owner;
    };
};

struct FakeBroadcaster final : BroadcastControl {
    int keyframes = 0;
    int chimes = 0;
    void requestCongestionKeyframe() override { ++keyframes; }
    void emitTestAudioChime() override { ++chimes; }
};

struct FakeStress final : StressRecorder {
    std::vector<std::string> events;
    void recordDisconnect(const std::string& name) override { events.push_back("-" + name); }
    void recordReconnect(const std::string& name) override { events.push_back("+" + name); }
    void recordFault(const std::string& message) override { events.push_back("!" + message); }
    void recordFrameBatch(std::int64_t frames, std::int64_t bytes) override {
        batches.emplace_back(frames, bytes);
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> batches;
};

}  // namespace velmora::testing
