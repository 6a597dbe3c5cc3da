/*
 * Forwards the console's stream to the students that `relayAssign` names, one outgoing
 * PeerConnection per target, all kept in `links` under `mutex` and keyed by keyOf. assign opens
 * and closes links, openLink wires each connection's callbacks back through weak pointers,
 * linkReady greets a link and marks it ready, and linkLost removes it and schedules a reopen. The
 * forward* methods send only to ready links, holding H.264 deltas until a link has had a key
 * frame. Key-frame requests from any source meet in requestKeyframeUpstream. A repeating
 * main-queue timer sends telemetry built from status(). Every method first checks `stopped`, which
 * shutdown sets.
 */
#include "StudentRelay.h"

#include <atomic>
#include <chrono>
#include <set>

#include "media/MediaMagic.h"
#include "media/RelayFramePacket.h"
#include "media/WireFrame.h"
#include "net/PeerConnection.h"
#include "platform/SharedBytes.h"

namespace velmora {
namespace {

constexpr auto telemetryInterval = std::chrono::seconds(1);
/// A lost downstream link is opened again after this while it stays assigned.
constexpr auto reconnectDelay = std::chrono::seconds(2);
// Used when a target names no port; it matches StudentConfig's default listening port.
constexpr std::uint16_t defaultStudentPort = 4477;

std::string keyOf(const RelayDownstreamTarget& target) {
    return target.peerID + "@" + target.host.value_or("") + ":" +
           std::to_string(target.port.value_or(defaultStudentPort));
}

}  // namespace

/// One downstream student and the connection to it.
struct StudentRelay::Link {
    explicit Link(RelayDownstreamTarget target) : target(std::move(target)) {}

    // Set from nextSerial when the link is stored; callbacks carry it so a lost or ready event
    // from an earlier connection under the same key is ignored.
    std::uint64_t serial = 0;
    RelayDownstreamTarget target;
    std::shared_ptr<PeerConnection> connection;
    // Set only by linkReady after the greeting; atomic because forward* read it on any thread, and
    // liveLinks and status() read it under the mutex.
    std::atomic<bool> ready{false};
    /// A key frame has gone to it since it became ready or the stream changed: deltas may go.
    std::atomic<bool> primed{false};
};

StudentRelay::StudentRelay(std::string id, std::string name, PeerTransportParameters parameters,
                           EventLoop& mainQueue, Upstream upstream)
    : id(std::move(id))
    , name(std::move(name))
    , parameters(std::move(parameters))
    , mainQueue(mainQueue)
    , upstream(std::move(upstream)) {
    // Marks the relay block of the student's status as in use.
    counters.enabled = true;
}

StudentRelay::~StudentRelay() {
    shutdown();
}

void StudentRelay::start() {
    // The timer holds only a weak pointer, so it does not keep the relay alive; once the relay is
    // gone each tick does nothing until the timer is cancelled.
    std::weak_ptr<StudentRelay> weak = weak_from_this();
    const auto timer = mainQueue.repeatEvery(telemetryInterval, [weak] {
        if (auto self = weak.lock()) self->sendTelemetry();
    });
    std::lock_guard lock(mutex);
    telemetryTimer = timer;
}

void StudentRelay::shutdown() {
    std::map<std::string, std::shared_ptr<Link>> closing;
    std::optional<EventLoop::TimerId> timer;
    {
        std::lock_guard lock(mutex);
        stopped = true;
        // Links are taken out under the lock and closed after it is released, so no connection is
        // closed while `mutex` is held; with `stopped` set, later assign, openLink, linkLost and
        // key-frame requests return at once.
        closing.swap(links);
        timer = std::exchange(telemetryTimer, std::nullopt);
    }
    if (timer) mainQueue.cancel(*timer);
    for (auto& [key, link] : closing) link->connection->close();
}

void StudentRelay::assign(const RelayAssignPayload& payload) {
    std::set<std::string> wanted;
    std::map<std::string, RelayDownstreamTarget> opening;
    std::vector<std::shared_ptr<Link>> closing;
    {
        std::lock_guard lock(mutex);
        if (stopped) return;
        ++counters.assignments;
        counters.slot = payload.relaySlot;
        // Counts every target given, including those skipped below for lacking a host.
        counters.targets = payload.targets.size();
        for (const auto& target : payload.targets) {
            if (!target.host || target.host->empty()) continue;  // nowhere to reach it
            const std::string key = keyOf(target);
            wanted.insert(key);
            // Targets that repeat a key collapse into one link; targets already linked keep their
            // existing connection untouched.
            if (!links.count(key)) opening.emplace(key, target);
        }
        for (auto it = links.begin(); it != links.end();) {
            if (wanted.count(it->first)) {
                ++it;
                continue;
            }
            // The drop count of a closing link moves into retiredDrops first, so the totals in
            // status() do not shrink when links go.
            retiredDrops += it->second->connection->droppedVideoFrames();
            closing.push_back(std::move(it->second));
            it = links.erase(it);
        }
    }
    for (auto& link : closing) link->connection->close();
    // Connections are closed and opened outside the lock; openLink takes the lock itself.
    for (const auto& [key, target] : opening) openLink(key, target);
}

void StudentRelay::openLink(const std::string& key, const RelayDownstreamTarget& target) {
    auto link = std::make_shared<Link>(target);
    link->connection = std::make_shared<PeerConnection>(
        PeerEndpoint::hostPort(*target.host, target.port.value_or(defaultStudentPort)), mainQueue,
        parameters);
    {
        std::lock_guard lock(mutex);
        // The relay may have been shut down since assign released the lock; the new connection is
        // then not started.
        if (stopped) return;
        link->serial = nextSerial++;
        links[key] = link;
    }
    std::weak_ptr<StudentRelay> weak = weak_from_this();
    const std::uint64_t serial = link->serial;
    PeerConnection& connection = *link->connection;
    connection.setOnStateChange([weak, key, serial](PeerConnectionState state) {
        // Only the ready state matters here; losses arrive through setOnConnectionLost.
        if (auto self = weak.lock(); self && state == PeerConnectionState::ready) {
            self->linkReady(key, serial);
        }
    });
    connection.setOnCommand([weak](CommandMessage message) {
        if (auto self = weak.lock(); self && message.type == CommandType::requestKeyframe) {
            self->requestKeyframeUpstream();
        }
    });
    connection.setOnKeyframeNeeded([weak] {
        if (auto self = weak.lock()) self->requestKeyframeUpstream();
    });
    connection.setOnConnectionLost([weak, key, serial] {
        if (auto self = weak.lock()) self->linkLost(key, serial);
    });
    connection.start();
}

void StudentRelay::linkReady(const std::string& key, std::uint64_t serial) {
    std::shared_ptr<Link> link;
    std::optional<std::string> mode;
    {
        std::lock_guard lock(mutex);
        auto it = links.find(key);
        if (it == links.end() || it->second->serial != serial) return;
        link = it->second;
        mode = streamMode;
    }
    // The greeting goes first and `ready` is set only after the sends, so forward* cannot put
    // media on the link before its hello and streamStart.
    link->connection->send(CommandMessage::hello(PeerNodeRole::relay, id, name));
    // A link that becomes ready while the console streams is told to start, which control only
    // does for links that were already ready.
    if (mode) {
        // Students behind a relay get the stream over their connection, never the group.
        link->connection->send(
            CommandMessage(CommandType::streamStart, id, name, std::string("unicast")));
    }
    link->ready = true;
    // It can decode nothing before a key frame.
    if (mode) requestKeyframeUpstream();
}

void StudentRelay::linkLost(const std::string& key, std::uint64_t serial) {
    RelayDownstreamTarget target("", "");
    {
        std::lock_guard lock(mutex);
        auto it = links.find(key);
        // A stale serial means this key has already been reopened; the new link stays untouched.
        if (stopped || it == links.end() || it->second->serial != serial) return;
        retiredDrops += it->second->connection->droppedVideoFrames();
        target = it->second->target;
        links.erase(it);
    }
    std::weak_ptr<StudentRelay> weak = weak_from_this();
    // The reopen runs on the main queue after reconnectDelay; if assign has reopened the key in
    // the meantime, the check below sees it and does nothing.
    mainQueue.postAfter(reconnectDelay, [weak, key, target] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard lock(self->mutex);
            // Only while it is still assigned and nobody reopened it.
            if (self->stopped || self->links.count(key)) return;
        }
        self->openLink(key, target);
    });
}

void StudentRelay::degrade(const RelayDegradePayload& payload) {
    std::lock_guard lock(mutex);
    ++counters.degrades;
    // A degrade for one downstream peer only is recorded as its reason; this relay forwards one
    // stream to all of them.
    if (!payload.targetPeerID || payload.targetPeerID->empty() || *payload.targetPeerID == id) {
        // The tier is kept only when the degrade is addressed to no peer or to this relay.
        counters.tier = static_cast<int>(payload.targetTier);
    }
    counters.degradeReason = payload.reason;
}

void StudentRelay::control(const CommandMessage& message) {
    if (message.type != CommandType::streamStart && message.type != CommandType::streamStop) {
        return;
    }
    std::vector<std::shared_ptr<Link>> live;
    {
        std::lock_guard lock(mutex);
        if (message.type == CommandType::streamStart) {
            // Whatever mode the console named, downstream students always get "unicast"; linkReady
            // reads this to start late-ready links.
            streamMode = std::string("unicast");
        } else {
            streamMode.reset();
        }
        for (auto& [key, link] : links) {
            if (!link->ready) continue;
            link->primed = false;  // a new stream starts with a key frame
            live.push_back(link);
        }
        // Counts one per ready link, so one streamStart reaching three ready links adds 3.
        counters.controlMessagesForwarded += live.size();
    }
    // A streamStop keeps the console's payload as it came.
    const CommandMessage forwarded(message.type, id, name,
                                   message.type == CommandType::streamStart
                                       ? std::optional<std::string>("unicast")
                                       : message.payload);
    for (auto& link : live) link->connection->send(forwarded);
}

// Called with `mutex` held by its callers.
std::vector<std::shared_ptr<StudentRelay::Link>> StudentRelay::liveLinks() const {
    std::vector<std::shared_ptr<Link>> live;
    for (const auto& [key, link] : links) {
        if (link->ready) live.push_back(link);
    }
    return live;
}

void StudentRelay::forwardTierPacket(ByteSpan packet) {
    // Only whole tier packets pass: longer than the header, with the tier magic, and tier 0 or 1
    // at byte 4; anything else is dropped without being counted.
    if (packet.size() <= RelayFramePacket::headerSize ||
        !hasMagic(packet, RelayFramePacket::magic) || packet[4] > 1) {
        return;
    }
    const std::uint8_t tier = packet[4];
    const WireFrameKind kind = WireFrame::inspect(packet);
    // The payload after the tier header gets the wire-frame magic in front, and the result is
    // shared by every link instead of copied per link.
    Bytes wire(WireFrame::magic.begin(), WireFrame::magic.end());
    appendBytes(wire, packet.subspan(RelayFramePacket::headerSize));
    const SharedBytes shared = std::make_shared<const Bytes>(std::move(wire));
    // Only H.264 non-key frames wait for priming; key frames and non-H.264 frames go to every
    // ready link and prime it.
    const bool delta = kind.isH264 && !kind.isKeyframe;

    std::vector<std::shared_ptr<Link>> live;
    {
        std::lock_guard lock(mutex);
        if (lastTier && *lastTier != tier) {
            // Another stream (the console changed our tier): its deltas need its key frame.
            for (auto& [key, link] : links) link->primed = false;
        }
        lastTier = tier;
        live = liveLinks();
    }
    std::uint64_t sent = 0;
    std::uint64_t held = 0;
    for (auto& link : live) {
        if (delta && !link->primed) {
            ++held;
            continue;
        }
        if (!delta) link->primed = true;
        link->connection->sendPrepackedFrame(shared, kind.isKeyframe, kind.isH264);
        ++sent;
    }
    {
        std::lock_guard lock(mutex);
        counters.forwardedVideoFrames += sent;
        counters.droppedVideoFrames += held;
    }
    // Held deltas count as dropped and ask the console for a key frame, throttled in
    // requestKeyframeUpstream, so a waiting link is primed by the next one.
    if (held > 0) requestKeyframeUpstream();
}

void StudentRelay::forwardSound(const Bytes& packet) {
    std::vector<std::shared_ptr<Link>> live;
    {
        std::lock_guard lock(mutex);
        live = liveLinks();
        // Counts one per ready link per packet; with no ready link nothing is counted and the
        // packet is not copied.
        counters.forwardedAudioPackets += live.size();
    }
    if (live.empty()) return;
    const SharedBytes shared = std::make_shared<const Bytes>(packet);
    for (auto& link : live) link->connection->sendSoundCast(shared);
}

void StudentRelay::requestKeyframeUpstream() {
    {
        std::lock_guard lock(mutex);
        // The throttle is consulted with the main queue's clock; a refused request is not counted.
        if (stopped || !keyframeThrottle.take(mainQueue.now())) return;
        ++counters.keyframeRequestsForwarded;
    }
    // Sent outside the lock, since the upstream callback sends to every connected console.
    upstream.send(CommandMessage(CommandType::requestKeyframe, id, name));
}

RelayStatus StudentRelay::status() const {
    std::lock_guard lock(mutex);
    RelayStatus status = counters;
    // Send-limit drops from closed links plus those of every current link; they become the
    // congestion count and are also added to the deltas held for priming.
    std::uint64_t drops = retiredDrops;
    for (const auto& [key, link] : links) {
        drops += link->connection->droppedVideoFrames();
        if (link->ready) ++status.downstream;
    }
    status.congestedEvents = drops;
    status.droppedVideoFrames += drops;
    return status;
}

RelayTelemetryPayload StudentRelay::telemetry() const {
    const RelayStatus s = status();
    // A missing `connected` callback reads as not connected.
    return RelayTelemetryPayload(id, s.slot, upstream.connected && upstream.connected(),
                                 static_cast<std::int64_t>(s.downstream), s.forwardedVideoFrames,
                                 s.forwardedAudioPackets, s.controlMessagesForwarded,
                                 s.droppedVideoFrames, 0, s.congestedEvents);
}

void StudentRelay::sendTelemetry() {
    // Without a console nothing is sent and telemetrySent stays unchanged.
    if (!upstream.connected || !upstream.connected()) return;
    upstream.send(CommandMessage::relayTelemetry(telemetry(), id, name));
    std::lock_guard lock(mutex);
    ++counters.telemetrySent;
}

}  // namespace velmora
