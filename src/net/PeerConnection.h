#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "media/AirPlayAudioPacket.h"
#include "media/AudioFormatInfo.h"
#include "media/MediaMagic.h"
#include "media/MultiDisplayStreamPacket.h"
#include "media/WireFrame.h"
#include "net/PeerEndpoint.h"
#include "net/PeerLink.h"
#include "net/PeerMediaQueues.h"
#include "net/PeerTransport.h"
#include "platform/Bytes.h"
#include "platform/EventLoop.h"
#include "platform/SharedBytes.h"
#include "protocol/CommandMessage.h"

namespace velmora {

/// A failed send or connection, as reported to `onError`.
struct PeerConnectionError {
    std::string description;
};

struct AcceptedPeerStream;

/// @brief One WebSocket connection to one peer (a student or a relay): control messages and
/// media out, control messages and media in, every message one binary WebSocket message.
///
/// All connection work runs on the connection's own serial strand ("velmora.peer.io"); the
/// public calls return at once. Small send queues with hard limits keep a slow peer from
/// building latency: surplus video is dropped and a fresh keyframe requested, old sound is
/// dropped first (see PeerMediaQueues). Received messages are told apart by their first four
/// bytes and delivered on named queues: commands, state changes, loss and errors on the
/// creator's command queue; video and "VLAU"/"APAU" audio on this connection's
/// "velmora.peer.callback" strand; "VLS2" sound on its "velmora.peer.audiocallback" strand;
/// keyframe requests on a thread of their own. Callbacks may be set from any thread at any
/// time; they are copied under the connection's lock and always posted, never run inline. The
/// loss of the connection is reported once. Destroying the object cancels the connection; no
/// callback runs after that. A connection is never reopened.
///
/// The command queue must outlive the connection.
class PeerConnection {
  public:
    enum class Mode : std::uint8_t { client, server };
    using State = PeerConnectionState;

    // ---- Wire-format constants and frame helpers (no instance needed, any thread) ----------
    // The layouts live in media/, shared with the multicast transport.

    static constexpr std::string_view frameMagic = MediaMagic::wireFrame;
    static constexpr std::string_view tier2Magic = MediaMagic::tierPacket;
    static constexpr std::size_t tier2HeaderSize = MediaMagic::tierHeaderSize;
    static constexpr std::string_view audioMagic = MediaMagic::rawAudio;
    static constexpr std::string_view soundCastMagic = MediaMagic::soundCast;
    static constexpr std::size_t soundCastHeaderSize = MediaMagic::soundCastHeaderSize;

    /// "VLFR" + the frame; H.264 when longer than 4 bytes and beginning with "VLHV".
    static PackedWireFrame packWireFrame(ByteSpan frame);
    /// Classifies a finished "VLT2" or "VLFR" video message by its inner "VLHV" frame.
    static WireFrameKind inspectWireFrame(ByteSpan wire);

    // ---- Send limits (the same for every connection) -----------------------------------------

    static constexpr int maxInFlightFrames = PeerMediaQueues::maxInFlightFrames;
    static constexpr std::size_t maxInFlightBytes = PeerMediaQueues::maxInFlightBytes;
    static constexpr int maxAudioInFlight = PeerMediaQueues::maxAudioInFlight;
    static constexpr std::size_t maxPendingAudioPackets = PeerMediaQueues::maxPendingAudioPackets;
    static constexpr std::size_t maxPendingVideoFrames = PeerMediaQueues::maxPendingVideoFrames;
    static constexpr std::size_t maxPendingVideoBytes = PeerMediaQueues::maxPendingVideoBytes;
    /// Control messages kept while the connection is not ready yet; more are dropped.
    static constexpr std::size_t maxPendingCommands = 64;
    static constexpr double defaultDrainDelay = 0.05;

    // ---- Creation and life ----------------------------------------------------------------

    /// A client connection to the endpoint with PeerTransport::webSocketParameters(). Nothing
    /// happens on the network until start().
    PeerConnection(PeerEndpoint endpoint, EventLoop& commandQueue);
    /// The same with the endpoint from PeerTransport::endpoint(host, port).
    PeerConnection(std::string_view host, std::uint16_t port, EventLoop& commandQueue);
    /// A client connection with explicit parameters (another PIN or buffer size in tests).
    PeerConnection(PeerEndpoint endpoint, EventLoop& commandQueue,
                   PeerTransportParameters parameters);
    /// The same, reading the keyframe-request clock from `clock` and running the close delays
    /// on it (a VirtualEventLoop in tests). Without it the connection uses the steady clock.
    PeerConnection(PeerEndpoint endpoint, EventLoop& commandQueue,
                   PeerTransportParameters parameters, EventLoop& clock);
    /// A server connection around one accepted by a PeerListener.
    PeerConnection(std::unique_ptr<AcceptedPeerStream> accepted, EventLoop& commandQueue);
    ~PeerConnection();
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    /// Opens the connection (client: connect and handshake; server: handshake) and receives.
    void start();
    /// Stops accepting work, forgets everything queued and cancels the connection at once.
    /// The loss is reported (once). Idempotent.
    void close();

    Mode mode() const;
    /// The endpoint a client connects to (for a server: the peer's address).
    const PeerEndpoint& endpoint() const;
    /// Ready and not closed. Any thread.
    bool isReady() const;
    /// Closed or lost. Any thread.
    bool isClosedState() const;
    /// H.264 video messages dropped by the send limits so far (a relay's congestion count).
    /// Any thread.
    std::uint64_t droppedVideoFrames() const;
    /// The remote end of the live connection: its address (no interface scope) and port.
    std::optional<PeerEndpoint> remoteEndpoint() const;

    // ---- Callbacks (any thread, before or after start) ------------------------------------

    void setOnStateChange(std::function<void(PeerConnectionState)> callback);
    void setOnCommand(std::function<void(CommandMessage)> callback);
    /// A received video frame: the bytes after "VLFR", or after a "VLT2" header when no
    /// onVLT2 is set, or a multi-display packet's video when no onMultiDisplayFrame is set.
    void setOnFrame(std::function<void(Bytes)> callback);
    /// A received tier packet, whole.
    void setOnVLT2(std::function<void(Bytes)> callback);
    void setOnMultiDisplayFrame(std::function<void(MultiDisplayStreamPacket)> callback);
    void setOnAudio(std::function<void(Bytes, AudioFormatInfo)> callback);
    void setOnAirPlayAudio(std::function<void(AirPlayAudioPacket)> callback);
    /// A received sound packet ("VLS2"), whole.
    void setOnSoundCast(std::function<void(Bytes)> callback);
    void setOnKeyframeNeeded(std::function<void()> callback);
    void setOnConnectionLost(std::function<void()> callback);
    void setOnError(std::function<void(PeerConnectionError)> callback);

    // ---- Sending (any thread; return at once) ---------------------------------------------

    /// Sends a control message now when ready; before that, keeps up to 64 in order.
    void send(const CommandMessage& message);
    /// Sends the message as the last one and closes: when ready, after it and a close frame
    /// plus `drainDelay` seconds (at least 0.01); before ready, it is queued and the
    /// connection closes `drainDelay` after becoming ready, or after max(4 × drainDelay,
    /// 0.4 s) if it never does.
    void sendAndClose(const CommandMessage& message, double drainDelay = defaultDrainDelay);
    /// One video message in wire form ("VLFR" or "VLT2").
    void sendPrepackedFrame(SharedBytes data, bool isKeyframe, bool isH264);
    void sendPrepackedFrame(Bytes data, bool isKeyframe, bool isH264);
    /// Wraps an encoded frame as "VLFR" and sends it with its classification.
    void sendFrame(ByteSpan frame);
    void sendMultiDisplayFrame(const MultiDisplayStreamPacket& packet);
    /// One audio message in wire form.
    void sendPrepackedAudio(SharedBytes data);
    void sendPrepackedAudio(Bytes data);
    /// A packed "VLS2" sound packet; the same as sendPrepackedAudio.
    void sendSoundCast(SharedBytes packet);
    void sendSoundCast(Bytes packet);
    void sendAudio(ByteSpan pcm, const AudioFormatInfo& format);
    void sendAirPlayAudio(const AirPlayAudioPacket& packet);

    // ---- Test seams -------------------------------------------------------------------------

    /// While paused, messages handed to the writer stay in flight (never written), so the
    /// queue limits can be observed over a real socket.
    void setWritesPausedForTesting(bool paused);

  private:
    class Impl;
    std::shared_ptr<Impl> impl;
};

}  // namespace velmora
