/*
 * Implements a peer connection over a WebSocket channel, either as a client that opens its own
 * channel or as a server that wraps a socket a listener accepted. Public PeerConnection methods
 * forward to a shared Impl whose work runs on a per-connection I/O strand. State read from other
 * threads (ready, closed, callbacks, released) sits under stateLock; everything else is touched
 * only on that strand. start resolves or connects, onOpened marks the connection ready, flushes
 * held commands and begins a read loop, and outgoing commands and media pass through an ordered
 * write queue with a backlog limit on commands. Incoming messages are classified and posted to the
 * command queue or callback strands, and destroying the PeerConnection releases Impl so nothing
 * more is delivered.
 */
#include "net/PeerConnection.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>

#include "media/MediaPayload.h"
#include "net/IncomingMessage.h"
#include "net/NetworkContext.h"
#include "net/PeerControlBacklog.h"
#include "net/PeerMediaQueues.h"
#include "net/WebSocketChannel.h"
#include "ops/DiagLog.h"

namespace velmora {

namespace asio = boost::asio;

// Gives each state a fixed lower-case name. A value outside the enumerators falls through to
// "unknown".
std::string_view describe(PeerConnectionState state) {
    switch (state) {
        case PeerConnectionState::setup:
            return "setup";
        case PeerConnectionState::preparing:
            return "preparing";
        case PeerConnectionState::ready:
            return "ready";
        case PeerConnectionState::waiting:
            return "waiting";
        case PeerConnectionState::failed:
            return "failed";
        case PeerConnectionState::cancelled:
            return "cancelled";
    }
    return "unknown";
}

namespace {

/// Shortest wait between the last message of sendAndClose and the cancellation.
constexpr double minimumDrainDelay = 0.01;
/// A sendAndClose issued before the connection is ready closes it after this at the latest.
constexpr double notReadyCloseGuard = 0.4;

// Wraps the bytes in a shared immutable buffer, so write items and queues copy only the pointer,
// never the bytes.
SharedBytes share(Bytes data) {
    return std::make_shared<const Bytes>(std::move(data));
}

}  // namespace

// ---- Impl ---------------------------------------------------------------------------------------

class PeerConnection::Impl : public std::enable_shared_from_this<Impl> {
  public:
    // The owner's handlers. They are read and replaced only under stateLock, and release() clears
    // them all at once; delivery code copies one out under the lock and calls it outside.
    struct Callbacks {
        std::function<void(PeerConnectionState)> onStateChange;
        std::function<void(CommandMessage)> onCommand;
        std::function<void(Bytes)> onFrame;
        std::function<void(Bytes)> onVLT2;
        std::function<void(MultiDisplayStreamPacket)> onMultiDisplayFrame;
        std::function<void(Bytes, AudioFormatInfo)> onAudio;
        std::function<void(AirPlayAudioPacket)> onAirPlayAudio;
        std::function<void(Bytes)> onSoundCast;
        std::function<void()> onKeyframeNeeded;
        std::function<void()> onConnectionLost;
        std::function<void(PeerConnectionError)> onError;
    };

    // Client connections pass a null serverChannel and create their channel in connectTo, while
    // server connections arrive with it already built on ioQueue. Both callback strands are made
    // fresh per connection on the shared callback contexts.
    Impl(Mode mode, PeerEndpoint endpoint, EventLoop& commandQueue,
         PeerTransportParameters parameters, PeerStrand ioQueue,
         std::unique_ptr<WebSocketChannel> serverChannel)
        : mode(mode)
        , endpoint(std::move(endpoint))
        , commandQueue(commandQueue)
        , parameters(std::move(parameters))
        , ioQueue(std::move(ioQueue))
        , callbackQueue(asio::make_strand(NetworkContext::shared().callbacks))
        , audioCallbackQueue(asio::make_strand(NetworkContext::shared().audioCallbacks))
        , channel(std::move(serverChannel)) {}

    // ---- Any thread ----

    template <class F>
    void setCallback(F Callbacks::*member, F callback) {
        std::lock_guard lock(stateLock);
        // After release a setter is ignored, so no handler can be reinstalled once the owner is
        // gone.
        if (released) return;
        callbacks.*member = std::move(callback);
    }

    /// H.264 video messages the send limits dropped (read from any thread).
    std::atomic<std::uint64_t> droppedFrames{0};

    // These accessors lock because the flags are written on ioQueue and read from the owner's
    // threads.
    bool readyFlag() const {
        std::lock_guard lock(stateLock);
        return isReady;
    }
    bool closedStateFlag() const {
        std::lock_guard lock(stateLock);
        return isClosedState;
    }
    std::optional<PeerEndpoint> remote() const {
        std::lock_guard lock(stateLock);
        return remoteEndpoint;
    }

    // Hops to ioQueue with a strong reference, so Impl lives until startOnIO has run; that method
    // ignores a second start and a start after close.
    void start() {
        NetworkContext::shared().submit(ioQueue,
                                        [self = shared_from_this()] { self->startOnIO(); });
    }

    // The flags change at once under the lock, so every thread sees the connection as closed
    // immediately. Only the first call posts the teardown; later calls return at the
    // closeRequested check.
    void close() {
        {
            std::lock_guard lock(stateLock);
            isReady = false;
            isClosedState = true;
            if (closeRequested) return;
            closeRequested = true;
        }
        // The teardown holds a strong reference, so it still runs if the owner dropped the
        // connection meanwhile. Reporting cancelled through handleState also marks the connection
        // closed and reports the loss once.
        NetworkContext::shared().submit(ioQueue, [self = shared_from_this()] {
            self->isClosed = true;
            self->pendingCloseDrainDelay.reset();
            self->pendingCommands.clear();
            self->media.reset();
            self->cancelChannel();
            self->handleState(State::cancelled);
        });
    }

    /// The owner is gone: nothing is delivered from now on, and the connection is cancelled.
    void release() {
        {
            std::lock_guard lock(stateLock);
            released = true;
            callbacks = {};
        }
        close();
    }

    // When ready, the command goes straight to the writer, and a full backlog drops the whole
    // connection. Before ready it waits in pendingCommands if it fits and is otherwise discarded
    // without notice; handleState flushes the waiting commands on ready.
    void send(SharedBytes encoded) {
        onIO([encoded = std::move(encoded)](Impl& self) {
            // isClosed covers a sendAndClose already in progress; closedStateFlag covers a close()
            // whose teardown has not yet reached ioQueue.
            if (self.isClosed || self.closedStateFlag()) return;
            if (self.readyFlag()) {
                if (!self.controlBacklog.admits(encoded->size())) return self.dropForBacklog();
                self.enqueueWrite({WriteKind::command, encoded});
            } else if (self.pendingCommandFits(encoded->size())) {
                self.pendingCommands.push_back(encoded);
            }
        });
    }

    void sendAndClose(std::optional<SharedBytes> encoded, double drainDelay) {
        // The drain delay has a floor: a drainDelay of 0 becomes 0.01 s.
        const double delay = std::max(drainDelay, minimumDrainDelay);
        onIO([encoded = std::move(encoded), delay](Impl& self) {
            if (self.isClosed || self.closedStateFlag()) return;
            // Media not yet handed to the writer is discarded, so only the final command remains
            // to be sent.
            self.media.reset();
            // When ready, the message goes out as commandFinal, whose completion queues the close
            // frame. isClosed refuses every later send.
            if (encoded && self.readyFlag()) {
                if (!self.controlBacklog.admits((*encoded)->size())) return self.dropForBacklog();
                self.isClosed = true;
                self.enqueueWrite({WriteKind::commandFinal, *encoded, delay});
            } else if (encoded && self.pendingCommandFits((*encoded)->size())) {
                self.isClosed = true;
                self.pendingCommands.push_back(*encoded);
                self.pendingCloseDrainDelay = delay;
                self.runAfter(std::max(4 * delay, notReadyCloseGuard), [](Impl& guarded) {
                    if (!guarded.closedStateFlag()) guarded.close();
                });
            } else {
                // With no encodable message, or no room for it, the connection closes at once.
                self.close();
            }
        });
    }

    // Frames are accepted only while ready and are never kept for later. When queuePrepackedFrame
    // returns true, the frame counts as dropped and a keyframe is requested; requestKeyframe
    // limits how often that request goes out.
    void sendVideo(SharedBytes data, bool isKeyframe, bool isH264) {
        onIO([data = std::move(data), isKeyframe, isH264](Impl& self) {
            if (!self.readyFlag() || self.isClosed) return;
            if (self.media.queuePrepackedFrame(data, isKeyframe, isH264)) {
                self.droppedFrames.fetch_add(1, std::memory_order_relaxed);
                self.requestKeyframe();
            }
            self.drain();
        });
    }

    // Follows the same rule as sendVideo: nothing is queued before ready or after close, and drain
    // then hands to the writer whatever the queues release.
    void sendMultiDisplay(SharedBytes data) {
        onIO([data = std::move(data)](Impl& self) {
            if (!self.readyFlag() || self.isClosed) return;
            self.media.queueMultiDisplayFrame(data);
            self.drain();
        });
    }

    // Audio follows the same ready-only rule. It has no drop counter and requests no keyframe.
    void sendAudio(SharedBytes data) {
        onIO([data = std::move(data)](Impl& self) {
            if (!self.readyFlag() || self.isClosed) return;
            self.media.queuePrepackedAudio(data);
            self.drain();
        });
    }

    // Unpausing pumps at once, so everything that waited in writeQueue is handed to the channel.
    void setWritesPaused(bool paused) {
        onIO([paused](Impl& self) {
            self.writesPaused = paused;
            self.pumpWrites();
        });
    }

    const Mode mode;
    const PeerEndpoint endpoint;
    EventLoop* timeSource = nullptr;  // set on construction: null reads the steady clock
    /// Server: the accepting listener's view of this connection. Set before start.
    std::function<void(AcceptedPeerEvent)> listenerObserver;

  private:
    using State = PeerConnectionState;
    // commandFinal is the last command of sendAndClose. Its completion queues a close item, which
    // sends the close frame and then schedules the cancellation.
    enum class WriteKind { command, commandFinal, frame, audio, close };
    struct WriteItem {
        WriteKind kind;
        SharedBytes data;
        double closeDelay = 0;  // commandFinal: the drain delay before the cancellation
    };

    /// Runs `task` on ioQueue while this connection exists. Calls from the owner's threads
    /// go over to the I/O thread in batches (see NetworkContext::submit).
    template <class Task>
    void onIO(Task task) {
        // The task holds only a weak reference, so work posted for a connection that no longer
        // exists is skipped and never keeps the connection alive.
        NetworkContext::shared().submit(
            ioQueue, [weak = weak_from_this(), task = std::move(task)]() mutable {
                if (auto self = weak.lock()) task(*self);
            });
    }

    /// Runs `task` on ioQueue after `delay` seconds (virtual ones with a test time source),
    /// while this connection exists.
    template <class Task>
    void runAfter(double delay, Task task) {
        const auto duration = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(delay));
        auto onQueue = [weak = weak_from_this(), task = std::move(task)]() mutable {
            if (auto self = weak.lock()) task(*self);
        };
        // With a test time source, the delay elapses on that loop's clock and the task then hops
        // to ioQueue. Nothing is scheduled after release, because the loop may be destroyed with
        // the owner.
        if (timeSource != nullptr) {
            std::lock_guard lock(stateLock);  // the loop may go with the owner, as above
            if (!released) {
                timeSource->postAfter(duration, [strand = ioQueue, onQueue]() mutable {
                    asio::post(strand, std::move(onQueue));
                });
            }
            return;
        }
        // Without a test source, a real timer on ioQueue is used. The handler captures the timer,
        // keeping it alive until it fires, and a wait that ends with an error code drops the task.
        auto timer = std::make_shared<asio::steady_timer>(ioQueue, duration);
        timer->async_wait(
            [timer, onQueue = std::move(onQueue)](const boost::system::error_code& ec) mutable {
                if (!ec) onQueue();
            });
    }

    // Returns seconds since the chosen clock's epoch as a double; only differences between
    // readings are meaningful.
    double now() const {
        const auto time =
            timeSource != nullptr ? timeSource->now() : std::chrono::steady_clock::now();
        return std::chrono::duration<double>(time.time_since_epoch()).count();
    }

    /// Schedules a callback on a command queue or executor, unless the owner is gone by then.
    template <class Fn>
    void deliverOnCommandQueue(Fn fn) {
        // The check is repeated when the task runs, so a release that happens between posting and
        // running suppresses the callback.
        auto task = [weak = weak_from_this(), fn = std::move(fn)]() mutable {
            auto self = weak.lock();
            if (self && !self->isReleased()) fn();
        };
        // Posted under the lock: once the owner has released the connection it may destroy
        // the command queue, so nothing may be posted to it after that. Posting only appends
        // to the queue and never calls back.
        std::lock_guard lock(stateLock);
        if (!released) commandQueue.post(std::move(task));
    }
    template <class Executor, class Fn>
    void deliverOn(const Executor& executor, Fn fn) {
        // These executors come from the shared NetworkContext rather than the owner, so posting
        // needs no lock; the released check happens only when the task runs.
        asio::post(executor, [weak = weak_from_this(), fn = std::move(fn)]() mutable {
            auto self = weak.lock();
            if (self && !self->isReleased()) fn();
        });
    }

    bool isReleased() const {
        std::lock_guard lock(stateLock);
        return released;
    }

    // Returns a copy taken under the lock, so the caller invokes it without holding stateLock and
    // a concurrent setter cannot swap it mid-call.
    template <class F>
    F copyCallback(F Callbacks::*member) const {
        std::lock_guard lock(stateLock);
        return callbacks.*member;
    }

    // ---- ioQueue ----

    void startOnIO() {
        // A sendAndClose before start sets isClosed and still needs the connection to open.
        if (started || closedStateFlag()) return;
        started = true;
        handleState(State::preparing);
        // A server's channel already exists. A client with a service endpoint goes through the
        // resolver first, while a host-and-port endpoint connects directly.
        if (mode == Mode::server) {
            openChannel();
        } else if (endpoint.kind == PeerEndpoint::Kind::service) {
            resolveService();
        } else {
            connectTo(endpoint);
        }
    }

    // Without an installed resolver, the connection fails at once. The result may arrive on any
    // thread, so it is posted back to ioQueue; the weak reference lets a destroyed connection
    // ignore it, and a close during resolution drops it.
    void resolveService() {
        auto resolver = PeerTransport::serviceResolver();
        if (!resolver) return handleState(State::failed);
        resolver(endpoint, [weak = weak_from_this()](std::optional<PeerEndpoint> resolved) {
            auto self = weak.lock();
            if (!self) return;
            asio::post(self->ioQueue, [self, resolved = std::move(resolved)] {
                if (self->closedStateFlag()) return;
                if (!resolved) return self->handleState(State::failed);
                self->connectTo(*resolved);
            });
        });
    }

    void connectTo(const PeerEndpoint& target) {
        // The new client channel lives on ioQueue, so its completion handlers run on the same
        // strand as this code.
        channel = makeClientChannel(ioQueue, target, parameters);
        openChannel();
    }

    void openChannel() {
        // The strong reference in the handler keeps Impl alive until the open completes.
        channel->open([self = shared_from_this()](ChannelResult result) {
            self->onOpened(std::move(result));
        });
    }

    void onOpened(ChannelResult result) {
        // A close during opening has already reported cancelled, so a successful open is just
        // cancelled again and nothing more is reported.
        if (closedStateFlag()) {
            // Closed while opening: the cancellation has already been reported.
            if (result.ok()) cancelChannel();
            return;
        }
        // A failed open reports failed, which marks the connection closed and reports the loss
        // once.
        if (!result.ok()) {
            cancelChannel();
            return handleState(State::failed);
        }
        {
            std::lock_guard lock(stateLock);
            // Stored under the lock because remote() reads it from other threads; it stays empty
            // until this point.
            remoteEndpoint = channel->remoteEndpoint();
        }
        // The listener hears handshakeDone before the ready state is reported and before the first
        // read is issued.
        tellListener(AcceptedPeerEvent::handshakeDone);
        handleState(State::ready);
        receive();
    }

    /// Every state change of the underlying connection.
    void handleState(State state) {
        std::function<void(PeerConnectionState)> onStateChange;
        bool ready = false;
        {
            std::lock_guard lock(stateLock);
            // isReady becomes true only for ready with no close requested. The state callback
            // still receives the state exactly as given.
            isReady = state == State::ready && !isClosedState;
            ready = isReady;
            onStateChange = callbacks.onStateChange;
        }
        // Media queued for a connection that is not ready would only arrive late; commands
        // are kept.
        if (!ready) media.reset();
        if (ready) {
            // Commands held from before ready are flushed first, in order and corked so they leave
            // together, ahead of any media.
            corked([this] {
                for (auto& command : pendingCommands) enqueueWrite({WriteKind::command, command});
            });
            pendingCommands.clear();
            // This branch handles a sendAndClose made before ready. Its commands were just handed
            // to the writer, the close follows after the stored drain delay, and no media is
            // drained.
            if (pendingCloseDrainDelay) {
                const double delay = *pendingCloseDrainDelay;
                pendingCloseDrainDelay.reset();
                isClosed = true;
                runAfter(delay, [](Impl& self) { self.close(); });
            } else {
                drain();
            }
        }
        if (onStateChange) {
            // State changes go to the owner's command queue, the same queue that carries the
            // command, error and loss callbacks.
            deliverOnCommandQueue([onStateChange, state] { onStateChange(state); });
        }
        // failed and cancelled are terminal. Everything queued is dropped, and the loss is
        // reported at most once, whichever path comes first: close, a failed open or resolution, a
        // read error or the backlog limit.
        if (state == State::failed || state == State::cancelled) {
            markClosed();
            notifyConnectionLostOnce();
        }
    }

    // Sets both the cross-thread flags and the ioQueue-only flag, then drops everything not yet
    // handed to the writer. writeQueue itself is cleared only by cancelChannel.
    void markClosed() {
        {
            std::lock_guard lock(stateLock);
            isReady = false;
            isClosedState = true;
        }
        isClosed = true;
        pendingCommands.clear();
        pendingCloseDrainDelay.reset();
        media.reset();
    }

    // didNotifyConnectionLost makes this run once per connection even when a failed state and a
    // read error both arrive; the listener's ended event shares the same single path.
    void notifyConnectionLostOnce() {
        std::function<void()> onConnectionLost;
        {
            std::lock_guard lock(stateLock);
            if (didNotifyConnectionLost) return;
            didNotifyConnectionLost = true;
            onConnectionLost = callbacks.onConnectionLost;
        }
        tellListener(AcceptedPeerEvent::ended);
        if (onConnectionLost) deliverOnCommandQueue(std::move(onConnectionLost));
    }

    // Items never handed to the channel are discarded and the command backlog is reset before
    // cancelling. channel is still null for a client that has not connected.
    void cancelChannel() {
        writeQueue.clear();
        controlBacklog.reset();
        if (channel) channel->cancel();
    }

    // Only server connections carry an observer, and it is called directly on ioQueue.
    void tellListener(AcceptedPeerEvent event) const {
        if (listenerObserver) listenerObserver(event);
    }

    static bool isCommand(WriteKind kind) {
        return kind == WriteKind::command || kind == WriteKind::commandFinal;
    }

    // PeerControlBacklog decides whether the command fits, against maxPendingCommands; the caller
    // discards a command that does not fit.
    bool pendingCommandFits(std::size_t size) const {
        return PeerControlBacklog::fitsBeforeReady(pendingCommands, size, maxPendingCommands);
    }

    /// The peer reads nothing (or floods us with requests whose answers it never reads): its
    /// control backlog has reached the limit. It is treated as lost, as a failed connection.
    void dropForBacklog() {
        DiagLog::log("PeerConnection 控制訊息積壓超過上限 (" +
                     std::to_string(controlBacklog.messages()) + " 則, " +
                     std::to_string(controlBacklog.bytes()) +
                     " 位元組), 視為斷線: " + endpoint.description());
        {
            // What is still being written is abandoned on purpose: no error reports, and the
            // receive that ends with the cancellation writes no second line.
            std::lock_guard lock(stateLock);
            closeRequested = true;
        }
        // The channel is cancelled before failed is reported, so nothing more is written once the
        // owner hears of the loss.
        cancelChannel();
        handleState(State::failed);
    }

    // Without a handler, nothing is requested. takeKeyframeRequest, given the current time,
    // decides whether a request is due now, and the handler runs on the shared keyframe-request
    // executor instead of the command queue.
    void requestKeyframe() {
        auto onKeyframeNeeded = copyCallback(&Callbacks::onKeyframeNeeded);
        if (!onKeyframeNeeded || !media.takeKeyframeRequest(now())) return;
        deliverOn(NetworkContext::shared().keyframeRequests.get_executor(),
                  std::move(onKeyframeNeeded));
    }

    // Moves what the media queues release into the writer as one corked batch. The frame kind
    // becomes a frame write, and any other kind becomes an audio write.
    void drain() {
        if (isClosed || !readyFlag()) return;
        corked([this] {
            media.drain([this](PeerMediaQueues::Kind kind, const SharedBytes& data) {
                enqueueWrite(
                    {kind == PeerMediaQueues::Kind::frame ? WriteKind::frame : WriteKind::audio,
                     data});
            });
        });
    }

    /// Runs `work` with the channel corked, so the messages it hands over leave together.
    template <class Work>
    void corked(Work work) {
        // Only the outermost call corks and uncorks. Example: depth goes from 0 to 1 and corks; a
        // nested call goes to 2 and back to 1 without touching the cork; returning to 0 uncorks.
        const bool outermost = corkDepth++ == 0;
        if (outermost && channel) channel->cork(true);
        work();
        if (--corkDepth == 0 && outermost && channel) channel->cork(false);
    }

    // The writer: messages are handed to the channel in order, which writes them in that order;
    // everything handed over and not yet written counts as in flight. While writes are paused
    // (a test seam) they wait here instead.

    void enqueueWrite(WriteItem item) {
        // Command bytes count against the backlog from this point until onWritten, including any
        // time spent waiting while writes are paused.
        if (isCommand(item.kind)) controlBacklog.add(item.data->size());
        writeQueue.push_back(std::move(item));
        pumpWrites();
    }

    void pumpWrites() {
        // Items are handed over without waiting for their completions, and the channel keeps their
        // order. With no channel, items stay queued.
        while (!writesPaused && !writeQueue.empty() && channel) {
            WriteItem item = std::move(writeQueue.front());
            writeQueue.pop_front();
            if (item.kind == WriteKind::close) {
                const double delay = item.closeDelay;
                // The result of the close frame is ignored, because the cancellation comes from
                // the timer below.
                channel->sendClose([self = shared_from_this()](ChannelResult) {});
                // The library reports the close frame only when the peer has answered it (or
                // the handshake timeout passes); the drain delay counts from handing it over.
                runAfter(delay, [](Impl& self) { self.close(); });
            } else {
                // The item travels with its handler so onWritten knows its kind and size; copying
                // data copies only the shared pointer.
                auto data = item.data;
                channel->write(std::move(data),
                               [self = shared_from_this(), item = std::move(item)](
                                   ChannelResult result) { self->onWritten(item, result); });
            }
        }
    }

    void onWritten(const WriteItem& item, const ChannelResult& result) {
        // Each completion, successful or not, releases its backlog or media accounting first, so
        // the counts also fall for failed writes.
        if (isCommand(item.kind)) controlBacklog.remove(item.data->size());
        switch (item.kind) {
            case WriteKind::command:
                if (!result.ok()) reportError(result);
                break;
            case WriteKind::commandFinal:
                if (!result.ok()) reportError(result);
                // The close frame is queued only after the final command has completed, carrying
                // the delay from sendAndClose.
                enqueueWrite({WriteKind::close, nullptr, item.closeDelay});
                break;
            case WriteKind::frame:
                // A finished frame frees room in the media queues, so a successful write tries
                // drain again to keep media flowing.
                media.frameCompleted(item.data->size());
                if (result.ok())
                    drain();
                else
                    reportError(result);
                break;
            case WriteKind::audio:
                media.audioCompleted();
                if (result.ok())
                    drain();
                else
                    reportError(result);
                break;
            case WriteKind::close:
                break;
        }
    }

    // Errors reach the command queue as a PeerConnectionError carrying the channel's description.
    // Reporting one changes no connection state.
    void reportError(const ChannelResult& result) {
        std::function<void(PeerConnectionError)> onError;
        {
            std::lock_guard lock(stateLock);
            // Sends aborted by our own close are not failures worth reporting.
            if (result.kind == ChannelResult::Kind::cancelled && closeRequested) return;
            onError = callbacks.onError;
        }
        if (onError) {
            deliverOnCommandQueue(
                [onError, error = PeerConnectionError{result.description}] { onError(error); });
        }
    }

    // ---- Receiving ----

    void receive() {
        // One read is outstanding at a time; the next is issued only after the previous message
        // has been dispatched.
        channel->read([self = shared_from_this()](ChannelResult result, Bytes message) {
            self->onReceived(std::move(result), std::move(message));
        });
    }

    void onReceived(ChannelResult result, Bytes message) {
        // Any read error ends the connection: it is marked closed, the loss is reported once, the
        // channel is cancelled and no further read is issued.
        if (!result.ok()) {
            using Kind = ChannelResult::Kind;
            const bool ownClose = closeRequestedFlag();
            // Only failed and cancelled results are logged, and only when the close was not
            // requested here.
            if ((result.kind == Kind::failed || result.kind == Kind::cancelled) && !ownClose) {
                DiagLog::log("PeerConnection 接收中斷: " + result.description);
            }
            markClosed();
            notifyConnectionLostOnce();
            cancelChannel();
            return;  // no further receive
        }
        // An empty message is skipped, but the read loop continues.
        if (!message.empty()) dispatch(std::move(message));
        receive();
    }

    bool closeRequestedFlag() const {
        std::lock_guard lock(stateLock);
        return closeRequested;
    }

    // Each branch copies its handler under the lock and posts it, so a message with no handler is
    // dropped here. Sound cast goes to audioCallbackQueue, other media to callbackQueue, and
    // commands to the command queue.
    void dispatch(Bytes message) {
        switch (classifyIncoming(message)) {
            case IncomingKind::soundCast:
                if (auto onSoundCast = copyCallback(&Callbacks::onSoundCast)) {
                    deliverOn(audioCallbackQueue,
                              [onSoundCast, message = std::move(message)]() mutable {
                                  onSoundCast(std::move(message));
                              });
                }
                return;
            case IncomingKind::airPlayAudio:
                // A packet that fails to unpack is dropped without notice; the raw audio branch
                // works the same way.
                if (auto packet = AirPlayAudioPacket::unpack(message)) {
                    if (auto onAirPlayAudio = copyCallback(&Callbacks::onAirPlayAudio)) {
                        deliverOn(callbackQueue,
                                  [onAirPlayAudio, packet = std::move(*packet)]() mutable {
                                      onAirPlayAudio(std::move(packet));
                                  });
                    }
                }
                return;
            case IncomingKind::rawAudio:
                if (auto audio = MediaPayload::unpackAudio(message)) {
                    if (auto onAudio = copyCallback(&Callbacks::onAudio)) {
                        deliverOn(callbackQueue, [onAudio, audio = std::move(*audio)]() mutable {
                            onAudio(std::move(audio.pcm), audio.format);
                        });
                    }
                }
                return;
            case IncomingKind::multiDisplay:
                dispatchMultiDisplay(message);
                return;
            case IncomingKind::tierPacket:
                dispatchTierPacket(std::move(message));
                return;
            case IncomingKind::wireFrame:
                if (auto onFrame = copyCallback(&Callbacks::onFrame)) {
                    // The frame magic prefix is stripped, so onFrame receives only the bytes that
                    // follow it.
                    message.erase(message.begin(), message.begin() + frameMagic.size());
                    deliverFrame(std::move(onFrame), std::move(message));
                }
                return;
            case IncomingKind::command:
                dispatchCommand(message);
                return;
        }
    }

    // onMultiDisplayFrame takes precedence. Without it, only the packet's video data goes to
    // onFrame.
    void dispatchMultiDisplay(const Bytes& message) {
        auto packet = MultiDisplayStreamPacket::unpack(message);
        if (!packet) return;
        if (auto onMultiDisplayFrame = copyCallback(&Callbacks::onMultiDisplayFrame)) {
            deliverOn(callbackQueue, [onMultiDisplayFrame, packet = std::move(*packet)]() mutable {
                onMultiDisplayFrame(std::move(packet));
            });
        } else if (auto onFrame = copyCallback(&Callbacks::onFrame)) {
            deliverFrame(std::move(onFrame), std::move(packet->videoData));
        }
    }

    // onVLT2 receives the whole packet, header included. The onFrame fallback strips
    // tier2HeaderSize bytes and skips any packet no longer than the header, which would otherwise
    // leave zero bytes.
    void dispatchTierPacket(Bytes message) {
        if (auto onVLT2 = copyCallback(&Callbacks::onVLT2)) {
            deliverFrame(std::move(onVLT2), std::move(message));
        } else if (auto onFrame = copyCallback(&Callbacks::onFrame)) {
            if (message.size() <= tier2HeaderSize) return;
            message.erase(message.begin(), message.begin() + tier2HeaderSize);
            deliverFrame(std::move(onFrame), std::move(message));
        }
    }

    // Frames from every path share callbackQueue, whose strand runs them one at a time in the
    // order they were posted.
    void deliverFrame(std::function<void(Bytes)> callback, Bytes frame) {
        deliverOn(callbackQueue,
                  [callback = std::move(callback), frame = std::move(frame)]() mutable {
                      callback(std::move(frame));
                  });
    }

    void dispatchCommand(const Bytes& message) {
        // Decoding verifies the classroom tag and refuses unauthenticated high-risk commands.
        auto command = CommandMessage::decode(message);
        if (!command) return;
        // The listener is told once, at the first command that decodes. A command that fails to
        // decode is dropped without any answer.
        if (!toldAuthenticated) {
            toldAuthenticated = true;
            tellListener(AcceptedPeerEvent::authenticated);
        }
        // Commands go to the owner's command queue, as state changes do.
        if (auto onCommand = copyCallback(&Callbacks::onCommand)) {
            deliverOnCommandQueue(
                [onCommand, command = std::move(*command)] { onCommand(command); });
        }
    }

    EventLoop& commandQueue;
    const PeerTransportParameters parameters;
    const PeerStrand ioQueue;  // "velmora.peer.io"
    const PeerStrand callbackQueue;
    // Sound-cast data has its own strand on the audio callback context; every other media callback
    // shares callbackQueue.
    const PeerStrand audioCallbackQueue;

    // Guarded by stateLock.
    mutable std::mutex stateLock;
    Callbacks callbacks;
    bool isReady = false;
    bool isClosedState = false;
    // Set once, by notifyConnectionLostOnce.
    bool didNotifyConnectionLost = false;
    bool closeRequested = false;  // close() has run (it is idempotent)
    bool released = false;        // the owner is gone: deliver nothing
    // Set in onOpened; empty until the channel has opened.
    std::optional<PeerEndpoint> remoteEndpoint;

    // ioQueue only.
    std::unique_ptr<WebSocketChannel> channel;
    // Outgoing video and audio waiting for the writer. It is reset whenever the connection is not
    // ready or is closing.
    PeerMediaQueues media;
    PeerControlBacklog controlBacklog;        // commands handed to the writer, not yet written
    bool toldAuthenticated = false;           // the listener knows a command passed the checks
    std::deque<SharedBytes> pendingCommands;  // at most maxPendingCommands, before ready
    bool isClosed = false;                    // no new work is accepted
    // Set by a sendAndClose issued before ready; handleState turns it into a timed close once
    // ready arrives.
    std::optional<double> pendingCloseDrainDelay;
    // Makes startOnIO run once.
    bool started = false;
    // Holds items not yet handed to the channel; cancelChannel clears it.
    std::deque<WriteItem> writeQueue;
    // The nesting depth of corked calls.
    int corkDepth = 0;
    // Changed only through setWritesPausedForTesting.
    bool writesPaused = false;
};

// ---- PeerConnection -----------------------------------------------------------------------------

PackedWireFrame PeerConnection::packWireFrame(ByteSpan frame) {
    // Static helpers for the wire frame format; sendFrame packs through this one.
    return WireFrame::pack(frame);
}

WireFrameKind PeerConnection::inspectWireFrame(ByteSpan wire) {
    return WireFrame::inspect(wire);
}

// Both convenience constructors end in the client constructor below, using the default WebSocket
// parameters.
PeerConnection::PeerConnection(PeerEndpoint endpoint, EventLoop& commandQueue)
    : PeerConnection(std::move(endpoint), commandQueue, PeerTransport::webSocketParameters()) {}

PeerConnection::PeerConnection(std::string_view host, std::uint16_t port, EventLoop& commandQueue)
    : PeerConnection(PeerTransport::endpoint(host, port), commandQueue) {}

// A client gets a fresh strand on the shared I/O context and no channel yet; connectTo creates the
// channel after start.
PeerConnection::PeerConnection(PeerEndpoint endpoint, EventLoop& commandQueue,
                               PeerTransportParameters parameters)
    : impl(std::make_shared<Impl>(Mode::client, std::move(endpoint), commandQueue,
                                  std::move(parameters),
                                  asio::make_strand(NetworkContext::shared().io), nullptr)) {}

// Timers and now() follow the given loop's clock instead of steady_clock. The source is set right
// after construction, before start can schedule anything.
PeerConnection::PeerConnection(PeerEndpoint endpoint, EventLoop& commandQueue,
                               PeerTransportParameters parameters, EventLoop& clock)
    : PeerConnection(std::move(endpoint), commandQueue, std::move(parameters)) {
    impl->timeSource = &clock;
}

PeerConnection::PeerConnection(std::unique_ptr<AcceptedPeerStream> accepted,
                               EventLoop& commandQueue) {
    // The listener accepted the socket on a fresh strand: that strand is this connection's queue.
    const auto* accepting = accepted->socket.get_executor().target<PeerStrand>();
    // When the socket's executor is not a PeerStrand, a new strand on the shared I/O context is
    // used instead.
    PeerStrand strand =
        accepting != nullptr ? *accepting : asio::make_strand(NetworkContext::shared().io);
    // An unreadable peer address becomes an empty host with port 0, so endpoint() always has a
    // value.
    PeerEndpoint peer =
        remoteEndpointOf(accepted->socket).value_or(PeerEndpoint::hostPort(std::string(), 0));
    PeerTransportParameters parameters = accepted->parameters;
    auto channel = makeServerChannel(strand, std::move(accepted->socket), parameters);
    impl = std::make_shared<Impl>(Mode::server, std::move(peer), commandQueue,
                                  std::move(parameters), std::move(strand), std::move(channel));
    // The observer is set before start, so it hears handshakeDone, authenticated and ended.
    impl->listenerObserver = std::move(accepted->observer);
}

PeerConnection::~PeerConnection() {
    // Release instead of destruction: Impl lives on while posted tasks still hold it, but no
    // callback is delivered after this point.
    impl->release();
}

void PeerConnection::start() {
    impl->start();
}
void PeerConnection::close() {
    impl->close();
}

PeerConnection::Mode PeerConnection::mode() const {
    return impl->mode;
}
const PeerEndpoint& PeerConnection::endpoint() const {
    return impl->endpoint;
}
bool PeerConnection::isReady() const {
    return impl->readyFlag();
}
std::uint64_t PeerConnection::droppedVideoFrames() const {
    return impl->droppedFrames.load(std::memory_order_relaxed);
}

bool PeerConnection::isClosedState() const {
    return impl->closedStateFlag();
}
std::optional<PeerEndpoint> PeerConnection::remoteEndpoint() const {
    return impl->remote();
}

void PeerConnection::setOnStateChange(std::function<void(PeerConnectionState)> callback) {
    impl->setCallback(&Impl::Callbacks::onStateChange, std::move(callback));
}
void PeerConnection::setOnCommand(std::function<void(CommandMessage)> callback) {
    impl->setCallback(&Impl::Callbacks::onCommand, std::move(callback));
}
void PeerConnection::setOnFrame(std::function<void(Bytes)> callback) {
    impl->setCallback(&Impl::Callbacks::onFrame, std::move(callback));
}
void PeerConnection::setOnVLT2(std::function<void(Bytes)> callback) {
    impl->setCallback(&Impl::Callbacks::onVLT2, std::move(callback));
}
void PeerConnection::setOnMultiDisplayFrame(
    std::function<void(MultiDisplayStreamPacket)> callback) {
    impl->setCallback(&Impl::Callbacks::onMultiDisplayFrame, std::move(callback));
}
void PeerConnection::setOnAudio(std::function<void(Bytes, AudioFormatInfo)> callback) {
    impl->setCallback(&Impl::Callbacks::onAudio, std::move(callback));
}
void PeerConnection::setOnAirPlayAudio(std::function<void(AirPlayAudioPacket)> callback) {
    impl->setCallback(&Impl::Callbacks::onAirPlayAudio, std::move(callback));
}
void PeerConnection::setOnSoundCast(std::function<void(Bytes)> callback) {
    impl->setCallback(&Impl::Callbacks::onSoundCast, std::move(callback));
}
void PeerConnection::setOnKeyframeNeeded(std::function<void()> callback) {
    impl->setCallback(&Impl::Callbacks::onKeyframeNeeded, std::move(callback));
}
void PeerConnection::setOnConnectionLost(std::function<void()> callback) {
    impl->setCallback(&Impl::Callbacks::onConnectionLost, std::move(callback));
}
void PeerConnection::setOnError(std::function<void(PeerConnectionError)> callback) {
    impl->setCallback(&Impl::Callbacks::onError, std::move(callback));
}

void PeerConnection::send(const CommandMessage& message) {
    // A message that fails to encode is dropped without notice.
    auto encoded = message.encoded();
    if (!encoded) return;
    impl->send(share(std::move(*encoded)));
}

void PeerConnection::sendAndClose(const CommandMessage& message, double drainDelay) {
    std::optional<SharedBytes> encoded;
    // If encoding fails, the connection still closes, through the no-message branch of
    // Impl::sendAndClose.
    if (auto bytes = message.encoded()) encoded = share(std::move(*bytes));
    impl->sendAndClose(std::move(encoded), drainDelay);
}

void PeerConnection::sendPrepackedFrame(SharedBytes data, bool isKeyframe, bool isH264) {
    // A null buffer is ignored.
    if (!data) return;
    impl->sendVideo(std::move(data), isKeyframe, isH264);
}

void PeerConnection::sendPrepackedFrame(Bytes data, bool isKeyframe, bool isH264) {
    sendPrepackedFrame(share(std::move(data)), isKeyframe, isH264);
}

void PeerConnection::sendFrame(ByteSpan frame) {
    // The packed result carries the keyframe and H.264 flags that the video queue uses for its
    // drop and keyframe handling.
    PackedWireFrame packed = packWireFrame(frame);
    sendPrepackedFrame(std::move(packed.wire), packed.isKeyframe, packed.isH264);
}

void PeerConnection::sendMultiDisplayFrame(const MultiDisplayStreamPacket& packet) {
    // Multi-display packets go to their own media queue and are not counted as dropped video
    // frames.
    impl->sendMultiDisplay(share(packet.pack()));
}

void PeerConnection::sendPrepackedAudio(SharedBytes data) {
    if (!data) return;
    impl->sendAudio(std::move(data));
}

void PeerConnection::sendPrepackedAudio(Bytes data) {
    sendPrepackedAudio(share(std::move(data)));
}

void PeerConnection::sendSoundCast(SharedBytes packet) {
    // On the send side, sound cast travels as ordinary prepacked audio; on receipt,
    // classifyIncoming tells it apart.
    sendPrepackedAudio(std::move(packet));
}

void PeerConnection::sendSoundCast(Bytes packet) {
    sendPrepackedAudio(std::move(packet));
}

void PeerConnection::sendAudio(ByteSpan pcm, const AudioFormatInfo& format) {
    // The PCM is packed together with its format, which MediaPayload::unpackAudio recovers on
    // receipt.
    sendPrepackedAudio(MediaPayload::packAudio(pcm, format));
}

void PeerConnection::sendAirPlayAudio(const AirPlayAudioPacket& packet) {
    sendPrepackedAudio(packet.pack());
}

void PeerConnection::setWritesPausedForTesting(bool paused) {
    impl->setWritesPaused(paused);
}

}  // namespace velmora
