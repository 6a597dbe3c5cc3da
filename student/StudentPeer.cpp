/*
 * Runs a student peer: it listens for console connections, answers their control messages, and
 * passes their media to a decoder, to a relay in the relay role, and to the multicast receiver.
 * StudentPeer is a thin handle over a shared Core. Every callback given to a connection, the
 * listener or a part holds Core weakly, so work arriving after Core is gone is dropped. start
 * builds the parts and then the listener; each accepted connection gets an increasing id, and
 * later callbacks look up its entry by that id. One mutex guards the parts, listener, port and
 * connection map; methods copy a part's pointer under it and call the part with the lock released.
 */
#include "StudentPeer.h"

#include <unistd.h>

#include <map>
#include <mutex>
#include <random>

#include "StudentDecoding.h"
#include "StudentRelay.h"
#include "media/MediaMagic.h"
#include "media/RelayFramePacket.h"
#include "net/PeerConnection.h"
#include "net/PeerListener.h"
#include "ops/DiagLog.h"
#include "protocol/RelayPayloads.h"
#include "sound/SoundCastPacket.h"

namespace velmora::reference {
namespace {

// Builds "student-" followed by 12 hex digits drawn from random_device, 20 characters in all, used
// when the config leaves the id empty.
std::string randomID() {
    std::random_device device;
    std::uniform_int_distribution<unsigned> hex(0, 15);
    std::string id = "student-";
    for (int i = 0; i < 12; ++i) id += "0123456789abcdef"[hex(device)];
    return id;
}

/// Peer text for a log line: short, and on one line whatever it contains.
std::string printable(const std::string& text) {
    // Keeps at most 64 bytes and turns control characters and DEL into '?', so a payload
    // containing a newline still logs as one line; bytes from 0x80 up are kept.
    std::string out = text.substr(0, 64);
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    return out;
}

std::string hostName() {
    char name[256] = {};
    // One byte of the zeroed buffer is held back, so the name stays terminated even if gethostname
    // truncates it; an error or an empty name gives "student".
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "student";
    return name;
}

}  // namespace

class StudentPeer::Core : public std::enable_shared_from_this<Core> {
  public:
    Core(StudentConfig config, EventLoop& mainQueue)
        : config(std::move(config)), mainQueue(mainQueue) {
        // The parameter shadows the member, so this-> is needed to read the moved-into member
        // rather than the moved-from argument.
        if (this->config.id.empty()) this->config.id = randomID();
        if (this->config.name.empty()) this->config.name = hostName();
    }

    bool start(std::string* error) {
        std::weak_ptr<Core> weak = shared_from_this();
        {
            std::lock_guard lock(mutex);
            // Parts are made only when missing, so calling start again after a failed listen
            // reuses them.
            if (!decoding) {
                decoding = std::make_shared<StudentDecoding>(
                    config.decode, mainQueue,
                    [weak] {
                        if (auto self = weak.lock()) self->requestKeyframe();
                    },
                    config.onPicture, config.onSound);
            }
            // makeRelay runs with the mutex held and before the listener exists, so the relay's
            // upstream sees no consoles until one is accepted.
            if (!relay && config.role == PeerNodeRole::relay) makeRelay();
            if (!multicast) {
                multicast = std::make_shared<StudentMulticast>(
                    config.multicastInterface, config.multicastPorts, mainQueue,
                    [weak](ByteSpan payload) {
                        if (auto self = weak.lock()) self->recordMulticast(payload);
                    });
            }
        }
        auto listening = PeerListener::listen(
            config.bindAddress, config.port, config.parameters, config.listenerLimits, mainQueue,
            [weak](std::shared_ptr<PeerConnection> connection) {
                if (auto self = weak.lock()) self->accept(std::move(connection));
            },
            error);
        // The parts built above stay in place when listening fails.
        if (!listening) return false;
        std::lock_guard lock(mutex);
        // The port the listener reports is what status and the relay registration publish.
        boundPort = listening->port();
        listener = std::move(listening);
        return true;
    }

    void stop() {
        std::unique_ptr<PeerListener> stopping;
        std::map<std::uint64_t, Entry> closing;
        {
            std::lock_guard lock(mutex);
            // Taking the listener and the whole map under the lock makes accept reject newcomers.
            // It also makes lost() find no entry for the connections closed below, so those are
            // not counted as ended.
            stopping = std::move(listener);
            closing.swap(connections);
        }
        for (auto& [id, entry] : closing) entry.connection->close();
        // Parts shut down outside the mutex in this order: relay, decoder, multicast. The pointers
        // are kept, so a later start does not rebuild them.
        if (auto part = relayPart()) part->shutdown();
        if (auto part = decodingPart()) part->shutdown();
        if (auto part = multicastPart()) {
            part->shutdown();
            // The joined flag is cleared in the statistics whenever a multicast part exists,
            // whether or not it was joined.
            stats.recordMulticastJoined(false);
        }
    }

    std::shared_ptr<StudentMulticast> multicastPart() const {
        std::lock_guard lock(mutex);
        return multicast;
    }

    std::shared_ptr<StudentDecoding> decodingPart() const {
        std::lock_guard lock(mutex);
        return decoding;
    }

    std::shared_ptr<StudentRelay> relayPart() const {
        std::lock_guard lock(mutex);
        return relay;
    }

    // Copies every accepted connection, including ones not yet ready, so callers can send without
    // holding the mutex.
    std::vector<std::shared_ptr<PeerConnection>> liveConnections() const {
        std::lock_guard lock(mutex);
        std::vector<std::shared_ptr<PeerConnection>> live;
        for (const auto& [id, entry] : connections) live.push_back(entry.connection);
        return live;
    }

    std::uint16_t port() const {
        std::lock_guard lock(mutex);
        return boundPort;
    }

    StudentStatus status() const {
        StudentStatus status;
        {
            std::lock_guard lock(mutex);
            status.port = boundPort;
        }
        // Only the port needs the lock, because config is not changed after construction in this
        // class; each part reports its own status.
        status.role = std::string(rawValue(config.role));
        status.id = config.id;
        status.name = config.name;
        status.tls = config.parameters.isTLS();
        stats.fill(status);
        if (auto part = multicastPart()) status.probe = part->probeStatus();
        if (auto part = decodingPart()) status.decode = part->status();
        if (auto part = relayPart()) status.relay = part->status();
        return status;
    }

    StudentConfig config;
    EventLoop& mainQueue;
    StudentStats stats;

  private:
    // ready records whether the connection ever reached the ready state, so lost() can tell a
    // failed handshake from a session that ended.
    struct Entry {
        std::shared_ptr<PeerConnection> connection;
        bool ready = false;
    };

    /// A console connected (main queue).
    void accept(std::shared_ptr<PeerConnection> connection) {
        // Counted before the stop check, so a connection dropped because the peer is stopping
        // still counts as accepted.
        stats.connectionAccepted();
        std::weak_ptr<Core> weak = shared_from_this();
        std::uint64_t id = 0;
        {
            std::lock_guard lock(mutex);
            if (!listener) return;  // stopped meanwhile
            // Ids start at 1 and only grow, so a late callback for a removed connection never
            // matches a newer one.
            id = nextConnectionID++;
            connections[id] = {connection, false};
        }
        // Callbacks capture the id, not the connection, and resolve it through the map, so once
        // lost() removes the entry they reach nothing.
        connection->setOnStateChange([weak, id](PeerConnectionState state) {
            if (auto self = weak.lock(); self && state == PeerConnectionState::ready) {
                self->markReady(id);
            }
        });
        connection->setOnCommand([weak, id](CommandMessage message) {
            if (auto self = weak.lock()) self->handle(id, message);
        });
        connection->setOnVLT2([weak](Bytes packet) {
            if (auto self = weak.lock()) self->receivedTierPacket(std::move(packet));
        });
        connection->setOnFrame([weak](Bytes frame) {
            if (auto self = weak.lock()) self->receivedWireFrame(std::move(frame));
        });
        connection->setOnSoundCast([weak](Bytes packet) {
            if (auto self = weak.lock()) self->receivedSound(std::move(packet));
        });
        connection->setOnConnectionLost([weak, id] {
            if (auto self = weak.lock()) self->lost(id);
        });
        // Every handler is installed before start is called on the connection.
        connection->start();
    }

    // ---- Media from a console (the connection's delivery strands) ----

    void receivedTierPacket(Bytes packet) {
        // The relay gets the packet before it is moved into the decoder, which would leave it
        // moved-from.
        stats.recordTierPacket(packet);
        if (auto part = relayPart()) part->forwardTierPacket(packet);
        if (auto part = decodingPart()) part->tierPacket(std::move(packet), MediaPath::webSocket);
    }

    void receivedWireFrame(Bytes frame) {
        stats.recordWireFrame(frame);
        // Wire frames go only to the decoder; the relay forwards tier packets and sound.
        if (auto part = decodingPart()) part->wireFrame(std::move(frame));
    }

    void receivedSound(Bytes packet) {
        stats.recordSoundCast(packet);
        if (auto part = relayPart()) part->forwardSound(packet);
        if (auto part = decodingPart()) part->soundPacket(std::move(packet));
    }

    /// A stream cannot be decoded on without a key frame (main queue, already rate-limited).
    void requestKeyframe() {
        // Sent to every connection in the map, ready or not.
        for (auto& connection : liveConnections()) {
            connection->send(CommandMessage(CommandType::requestKeyframe, config.id, config.name));
        }
    }

    /// Called under the mutex, before the listener runs.
    void makeRelay() {
        std::weak_ptr<Core> weak = shared_from_this();
        StudentRelay::Upstream upstream;
        // Relay messages go to every console in the map.
        upstream.send = [weak](const CommandMessage& message) {
            auto self = weak.lock();
            if (!self) return;
            for (auto& connection : self->liveConnections()) connection->send(message);
        };
        upstream.connected = [weak] {
            auto self = weak.lock();
            // True while the statistics count at least one open connection, and false once Core is
            // gone.
            return self && self->stats.openConnections() > 0;
        };
        relay = std::make_shared<StudentRelay>(config.id, config.name, config.parameters, mainQueue,
                                               std::move(upstream));
        relay->start();
    }

    void markReady(std::uint64_t id) {
        {
            std::lock_guard lock(mutex);
            auto it = connections.find(id);
            // Repeated ready notifications for one connection are counted once.
            if (it == connections.end() || it->second.ready) return;
            it->second.ready = true;
        }
        stats.connectionReady();
    }

    void lost(std::uint64_t id) {
        Entry entry;
        bool wasLast = false;
        {
            std::lock_guard lock(mutex);
            auto it = connections.find(id);
            if (it == connections.end()) return;
            entry = std::move(it->second);
            connections.erase(it);
            // wasLast is decided under the same lock as the erase, so only the removal that
            // empties the map leaves the stream.
            wasLast = connections.empty();
        }
        // A connection that never became ready failed its TLS or WebSocket handshake.
        stats.connectionEnded(entry.ready);
        entry.connection->close();
        // Nobody is left to report to, nor to tell us when the stream ends.
        if (probeConnection == id) stopProbe(false);
        if (wasLast) {
            leaveStream();
            // Streaming is marked stopped, with no transport, once no console remains.
            stats.recordStreaming(false, std::nullopt);
        }
    }

    std::shared_ptr<PeerConnection> connectionFor(std::uint64_t id) const {
        std::lock_guard lock(mutex);
        auto it = connections.find(id);
        return it == connections.end() ? nullptr : it->second.connection;
    }

    /// Every accepted control message (main queue).
    void handle(std::uint64_t id, const CommandMessage& message) {
        // Every message is counted, including types with no case below, and all are passed to
        // onCommand after handling.
        stats.recordCommand(message);
        switch (message.type) {
            case CommandType::hello:
                if (auto connection = connectionFor(id)) {
                    // A relay answers hello twice: the greeting first, then the registration.
                    connection->send(greeting());
                    if (config.role == PeerNodeRole::relay) connection->send(registration());
                }
                break;
            case CommandType::ping:
                if (auto connection = connectionFor(id)) {
                    // The pong echoes the ping's payload unchanged.
                    connection->send(
                        CommandMessage(CommandType::pong, config.id, config.name, message.payload));
                }
                break;
            case CommandType::streamStart:
                stats.recordStreaming(true, message.payload);
                // The decoder restarts on each stream start, before the relay sees the message.
                if (auto part = decodingPart()) part->restart();
                if (auto part = relayPart()) part->control(message);
                // A streamStart whose payload is not exactly "multicast", including one with no
                // payload, leaves the group, so switching transport stops multicast reception.
                if (message.payload == "multicast") {
                    joinStream();
                } else {
                    leaveStream();
                }
                break;
            case CommandType::streamStop:
                stats.recordStreaming(false, std::nullopt);
                if (auto part = relayPart()) part->control(message);
                leaveStream();
                break;
            case CommandType::relayAssign:
                if (auto part = relayPart()) {
                    // A payload that does not decode is ignored; in the student role there is no
                    // relay, so the message is only counted.
                    if (auto payload = CommandMessage::decodeJSONPayload<RelayAssignPayload>(
                            message.payload)) {
                        part->assign(*payload);
                    }
                }
                break;
            case CommandType::relayDegrade:
                if (auto part = relayPart()) {
                    if (auto payload = RelayDegradePayload::decode(message.payload)) {
                        part->degrade(*payload);
                    }
                }
                break;
            case CommandType::multicastProbeStart:
                // A missing payload becomes empty text, which ProbePlan::parse rejects, so the
                // request is logged and ignored.
                startProbe(id, message.payload.value_or(""));
                break;
            case CommandType::multicastProbeStop:
                stopProbe(true);
                break;
            default:
                break;
        }
        if (config.onCommand) config.onCommand(message);
    }

    // ---- Multicast (main queue) ----

    void joinStream() {
        auto part = multicastPart();
        // Statistics change only when the part's state did, so a repeated multicast streamStart
        // records one join.
        if (part && part->joinStream()) stats.recordMulticastJoined(true);
    }

    void leaveStream() {
        auto part = multicastPart();
        if (part && part->leaveStream()) stats.recordMulticastJoined(false);
    }

    void startProbe(std::uint64_t id, const std::string& payload) {
        auto part = multicastPart();
        if (!part) return;
        std::weak_ptr<Core> weak = shared_from_this();
        const bool started = part->startProbe(payload, [weak, id](std::string text) {
            if (auto self = weak.lock()) self->report(id, std::move(text));
        });
        if (!started) {
            // The console clamps what it sends, so this is a foreign or broken sender.
            DiagLog::log("學生端忽略格式錯誤的組播探測參數: " + printable(payload));
            return;
        }
        // Set only after a successful start; a rejected payload leaves an earlier run reporting to
        // its own console.
        probeConnection = id;
    }

    void stopProbe(bool finalReport) {
        // Cleared even without a run, so a later lost() does not stop a probe on behalf of a
        // console that no longer owns one.
        probeConnection.reset();
        if (auto part = multicastPart()) part->stopProbe(finalReport);
    }

    /// One probe report, signed like everything the student sends, to the console that asked.
    void report(std::uint64_t id, std::string text) {
        // If that console has gone, the report is dropped.
        if (auto connection = connectionFor(id)) {
            connection->send(CommandMessage(CommandType::multicastProbeReport, config.id,
                                            config.name, std::move(text)));
        }
    }

    /// A complete payload from the stream group (a receive thread).
    void recordMulticast(ByteSpan payload) {
        // Classified by leading magic: relay frame packets first, then sound packets; anything
        // else is only counted.
        if (hasMagic(payload, RelayFramePacket::magic)) {
            stats.recordTierPacket(payload, MediaPath::multicast);
            if (auto part = decodingPart()) {
                // The decoder takes owned Bytes, so the span is copied for it.
                part->tierPacket(Bytes(payload.begin(), payload.end()), MediaPath::multicast);
            }
        } else if (hasMagic(payload, SoundCastPacket::magic)) {
            stats.recordSoundCast(payload, MediaPath::multicast);
            if (auto part = decodingPart()) {
                part->soundPacket(Bytes(payload.begin(), payload.end()));
            }
        } else {
            stats.recordMulticastOther();
        }
    }

    /// The answer to the console's hello: our role, and for a relay the port on which it
    /// accepts downstream students.
    CommandMessage greeting() const {
        // A relay greets with its registration payload and port; if that payload has no JSON form,
        // it falls back to the plain hello.
        if (config.role == PeerNodeRole::relay) {
            RelayRegisterPayload payload(PeerNodeRole::relay, config.id, config.name, boundPort);
            if (auto json = payload.toJSON()) {
                return CommandMessage(CommandType::hello, config.id, config.name, *json);
            }
        }
        return CommandMessage::hello(config.role, config.id, config.name);
    }

    /// The relay's registration, sent after its greeting.
    CommandMessage registration() const {
        // port() takes the mutex to read the bound port.
        RelayRegisterPayload payload(PeerNodeRole::relay, config.id, config.name, port());
        return CommandMessage::relayRegister(payload, config.id, config.name);
    }

    mutable std::mutex mutex;
    std::unique_ptr<PeerListener> listener;  // guarded by mutex
    std::uint16_t boundPort = 0;             // guarded by mutex
    std::map<std::uint64_t, Entry> connections;
    // Guarded by the mutex, together with connections.
    std::uint64_t nextConnectionID = 1;
    std::shared_ptr<StudentMulticast> multicast;   // guarded by mutex; set at start
    std::shared_ptr<StudentDecoding> decoding;     // likewise
    std::shared_ptr<StudentRelay> relay;           // likewise; the relay role only
    // Read and written only on the main queue, so it takes no lock.
    std::optional<std::uint64_t> probeConnection;  // main queue: the console that asked
};

StudentPeer::StudentPeer(StudentConfig config, EventLoop& mainQueue)
    : core(std::make_shared<Core>(std::move(config), mainQueue)) {}

StudentPeer::~StudentPeer() {
    // Closes connections and shuts the parts down, even though a callback may still hold Core for
    // a moment afterwards.
    core->stop();
}

bool StudentPeer::start(std::string* error) {
    return core->start(error);
}

void StudentPeer::stop() {
    core->stop();
}

std::uint16_t StudentPeer::listenPort() const {
    return core->port();
}

const StudentConfig& StudentPeer::config() const {
    return core->config;
}

StudentStatus StudentPeer::status() const {
    return core->status();
}

std::vector<ReceivedCommand> StudentPeer::receivedCommands() const {
    return core->stats.recentCommands();
}

void StudentPeer::sendToConsoles(const CommandMessage& message) {
    for (auto& connection : core->liveConnections()) connection->send(message);
}

void StudentPeer::sendRawToConsoles(Bytes message) {
    // One shared buffer is handed to every connection instead of a copy for each.
    auto shared = std::make_shared<const Bytes>(std::move(message));
    // The audio queue keeps 64 messages in order and never looks inside them.
    for (auto& connection : core->liveConnections()) connection->sendPrepackedAudio(shared);
}

void StudentPeer::dropConnections() {
    // Entries are not removed here; removal happens only in lost().
    for (auto& connection : core->liveConnections()) connection->close();
}

void StudentPeer::setMulticastDropFilterForTesting(std::function<bool(ByteSpan)> filter) {
    // Before start there is no multicast part, and the filter is discarded.
    if (auto part = core->multicastPart()) part->setDropFilterForTesting(std::move(filter));
}

}  // namespace velmora::reference
