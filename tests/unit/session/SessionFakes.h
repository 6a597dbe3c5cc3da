/*
 * Test doubles for the teacher session's ports: links, discovery, broadcaster, multicast sender,
 * keep-awake hold, stress recorder and Wi-Fi name source. Each fake records calls either into
 * plain fields or into a shared record that the test keeps after the session has destroyed the
 * object it was handed. Events a real transport would raise on its own (a student's message, a
 * lost connection, a discovered peer) are posted onto the session's event loop, so a test must run
 * that loop before checking results. A fake learns that loop only when the session calls its
 * factory, so the session must have started before any such event is raised.
 */
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "capture/BroadcastSink.h"
#include "net/DiscoverySource.h"
#include "net/PeerLink.h"
#include "ops/WiFiNameSource.h"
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
    // Cleared by FakeLink's destructor. Every posted callback checks it, so events queued before
    // the session dropped the link reach no callback of a destroyed owner.
    bool alive = true;  // the session still owns the link
    // Empty until becomeReady sets it; remoteEndpoint returns it as is.
    std::optional<PeerEndpoint> remote;
    std::function<void(PeerConnectionState)> onState;
    std::function<void(CommandMessage)> onCommand;
    std::function<void()> onKeyframe;
    std::function<void()> onLost;
    struct Frame {
        SharedBytes data;
        bool isKeyframe = false;
        bool isH264 = false;
    };
    std::vector<Frame> frames;
    std::vector<SharedBytes> sounds;

    // Keeps send order; empty when no message has that type.
    std::vector<CommandMessage> sentOfType(CommandType type) const {
        std::vector<CommandMessage> out;
        for (const auto& m : sent) {
            if (m.type == type) out.push_back(m);
        }
        return out;
    }
    /// The student sends a message (delivered on the session's loop, as a connection does).
    void receive(CommandMessage message) {
        // The message is moved into the task so it lasts until the loop runs. `this` is captured
        // directly, which holds because FakeNetwork keeps every record in its shared-pointer list.
        loop->post([this, message = std::move(message)] {
            if (alive && onCommand) onCommand(message);
        });
    }
    /// The connection is lost (the student crashed, a connect failed).
    void lose() {
        // Marked closed at once, so sends are dropped even before the loss callback has run.
        closed = true;
        loop->post([this] {
            if (alive && onLost) onLost();
        });
    }
    // The remote end is set immediately but the ready state is posted, so remoteEndpoint already
    // answers when the session handles the callback.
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
    // The record lives on in FakeNetwork, so the test can still read what this link did.
    ~FakeLink() override { record->alive = false; }

    void start() override { record->started = true; }
    void send(const CommandMessage& message) override {
        // Commands sent after close or lose are not recorded, as on a dead connection; frames and
        // sound below are recorded regardless.
        if (!record->closed) record->sent.push_back(message);
    }
    void sendPrepackedFrame(SharedBytes data, bool isKeyframe, bool isH264) override {
        record->frames.push_back({std::move(data), isKeyframe, isH264});
    }
    void sendSoundCast(SharedBytes packet) override { record->sounds.push_back(std::move(packet)); }
    void close() override {
        // A close after an earlier close or lose posts nothing more.
        if (record->closed) return;
        record->closed = true;
        // Unlike lose, nothing is posted when no loss handler has been set yet.
        if (record->onLost) {
            // Captures the shared record rather than `this`, because this FakeLink may be
            // destroyed before the loop runs; the alive check then skips the callback.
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
        // Each call makes a fresh record, appends it and gives the session a FakeLink sharing it,
        // so a reconnect appears as an extra record for the same endpoint. The lambda captures
        // `this`, so the FakeNetwork must outlive the session.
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
        // Walks backward so a reconnect's record wins over older ones; null when the session never
        // linked to the endpoint.
        for (auto it = links.rbegin(); it != links.rend(); ++it) {
            if ((*it)->endpoint == endpoint) return *it;
        }
        return nullptr;
    }
    std::size_t countTo(const PeerEndpoint& endpoint) const {
        std::size_t n = 0;
        // The comparison adds 0 or 1, so reconnect attempts are counted too.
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
            // Remembers the session's loop so discover and lose can post onto it.
            loop = &l;
            return std::make_unique<Source>(*this);
        };
    }
    void discover(PeerBrowser::DiscoveredPeer peer) {
        // The handler is read when the task runs, so if Source's destructor cleared it in between,
        // the peer is dropped.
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
        // Clears the handlers so events posted after the session drops its source reach nobody.
        ~Source() override {
            owner.onDiscovered = {};
            owner.onLost = {};
        }
        void setOnPeerDiscovered(PeerBrowser::DiscoveredHandler h) override {
            owner.onDiscovered = std::move(h);
        }
        void setOnPeerLost(PeerBrowser::LostHandler h) override { owner.onLost = std::move(h); }
        void start() override { owner.started = true; }
        // A plain reference, so the FakeDiscovery must outlive every Source it creates.
        FakeDiscovery& owner;
    };
};

/// The broadcaster as the session drives it: records every call; a start waits for the test
/// to complete or fail it.
struct FakeBroadcaster final : BroadcastControl {
    struct Start {
        int peerCount = 0;
        bool isMulticast = false;
        // Kept, not called: the test calls it, or onError, to finish or fail this start.
        std::function<void()> completion;
        ErrorCallback onError;
    };
    int keyframes = 0;       // congestion key frames
    int plainKeyframes = 0;  // requestKeyframe
    int secondaryKeyframes = 0;
    int chimes = 0;
    int stops = 0;
    std::vector<Start> starts;
    std::vector<std::pair<int, bool>> loads;
    // The last armed/secondary pair given to setSimulcast; both false until then.
    std::pair<bool, bool> simulcast{false, false};
    // Unset means the session never called the setter; the same holds for withAudio and muted.
    std::optional<BroadcastQuality> quality;
    std::optional<bool> withAudio;
    std::optional<bool> muted;
    std::shared_ptr<BroadcastSink> sink;
    std::function<void(float)> onLevel;
    std::function<void(std::shared_ptr<const BgraImage>)> onPreview;

    void setQuality(BroadcastQuality q) override { quality = q; }
    void setWithAudio(bool on) override { withAudio = on; }
    void start(int peerCount, bool isMulticast, std::function<void()> completion,
               ErrorCallback onError) override {
        starts.push_back({peerCount, isMulticast, std::move(completion), std::move(onError)});
    }
    void stop() override { ++stops; }
    void requestKeyframe() override { ++plainKeyframes; }
    void requestCongestionKeyframe() override { ++keyframes; }
    void requestSecondaryKeyframe() override { ++secondaryKeyframes; }
    void setAudioMuted(bool m) override { muted = m; }
    void updatePeerLoad(int peerCount, bool isMulticast) override {
        loads.emplace_back(peerCount, isMulticast);
    }
    void setSimulcast(bool armed, bool secondaryActive) override {
        simulcast = {armed, secondaryActive};
    }
    // Fixed answers, so whatever the session derives from the active format is predictable.
    int activeWidth() const override { return 1920; }
    int activeHeight() const override { return 1080; }
    int activeFPS() const override { return 30; }
    double activeBitrateMbps() const override { return 12.34; }
    void emitTestAudioChime() override { ++chimes; }
    void setSink(std::shared_ptr<BroadcastSink> s) override { sink = std::move(s); }
    void setOnAudioLevel(std::function<void(float)> c) override { onLevel = std::move(c); }
    void setOnPreviewImage(std::function<void(std::shared_ptr<const BgraImage>)> c) override {
        onPreview = std::move(c);
    }
};

/// A multicast sender that records its starts and what it was given.
struct FakeMulticastSender final : MulticastSender {
    struct Record {
        std::vector<std::pair<std::uint16_t, std::string>> starts;
        std::vector<Bytes> sent;
        int stops = 0;
        std::optional<std::string> failure;  // what start answers
    };
    explicit FakeMulticastSender(std::shared_ptr<Record> record) : record(std::move(record)) {}
    std::optional<std::string> start(std::uint16_t port, const std::string& group) override {
        record->starts.emplace_back(port, group);
        // Every start returns the preset failure and is still recorded, so setting failure before
        // a start makes that start fail with that text.
        return record->failure;
    }
    void send(ByteSpan payload) override {
        // Copies the bytes, since the span's storage is not held beyond the call.
        record->sent.emplace_back(payload.begin(), payload.end());
    }
    void stop() override { ++record->stops; }
    // Shared with the fixture's list, so starts and sends stay readable after the session destroys
    // the sender.
    std::shared_ptr<Record> record;
};

/// The keep-awake holds taken and given back.
struct FakeKeepAwake final : KeepAwakeHold {
    // Net holds outstanding: engages minus releases, zero when every hold was given back.
    int holds = 0;
    // Total engages, never decremented.
    int engages = 0;
    void engage() override {
        ++holds;
        ++engages;
    }
    void release() override { --holds; }
};

struct FakeStress final : StressRecorder {
    std::vector<std::string> events;
    // The prefix marks the kind, so one ordered list shows disconnects, reconnects and faults
    // interleaved; a drop and return of A-01 reads "-A-01", then "+A-01".
    void recordDisconnect(const std::string& name) override { events.push_back("-" + name); }
    void recordReconnect(const std::string& name) override { events.push_back("+" + name); }
    void recordFault(const std::string& message) override { events.push_back("!" + message); }
    void recordFrameBatch(std::int64_t frames, std::int64_t bytes) override {
        // Frames and bytes per batch, kept apart from the event list.
        batches.emplace_back(frames, bytes);
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> batches;
};

/// The Wi-Fi name source: counts refresh requests; the test answers for it.
struct FakeWiFi {
    struct Record {
        int refreshes = 0;
        WiFiNameSource::Callback callback;
    };
    struct Source final : WiFiNameSource {
        explicit Source(std::shared_ptr<Record> record) : record(std::move(record)) {}
        void setOnWiFiChange(Callback callback) override { record->callback = std::move(callback); }
        void refresh() override { ++record->refreshes; }
        std::shared_ptr<Record> record;
    };

    WiFiNameSourceFactory factory() {
        // Every Source made shares the one record, so refresh counts and the latest callback carry
        // across sessions built from this FakeWiFi.
        return [record = record](EventLoop&) { return std::make_unique<Source>(record); };
    }
    /// The source reports `name` (on the main loop, as the real one posts it).
    void report(const std::string& name) const {
        // Calls the callback directly instead of posting it, so its effect shows without running
        // the loop; does nothing if the session never registered one.
        if (record->callback) record->callback(name);
    }
    int refreshes() const { return record->refreshes; }

    // Made with the FakeWiFi, so the factory and the test read the same counters.
    std::shared_ptr<Record> record = std::make_shared<Record>();
};

}  // namespace velmora::testing
