#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/AirPlayAudioPacket.h"
#include "media/MediaPayload.h"
#include "multicast/InterfaceSelection.h"
#include "multicast/MulticastDatagram.h"
#include "multicast/MulticastProbe.h"
#include "platform/Bytes.h"
#include "platform/SharedBytes.h"

namespace velmora {

/// @brief The broadcast over UDP multicast. The datagram format lives in MulticastDatagram
/// (send side) and ChunkReassembler (receive side); the payload helpers live in media/.
///
/// An instance is either a sender or a receiver at a time: each start stops the other role.
/// Datagrams are written on the serial queue "velmora.multicast.send"; a receiver reads on its
/// own thread and calls `onData` there. `stop()` may be called from any thread, `onData`
/// included. Each start bumps a generation, so queued sends and a lingering receive loop of an
/// earlier start do nothing.
class MulticastTransport {
  public:
    using DataHandler = std::function<void(ByteSpan)>;

    static constexpr int maxPendingVideoSends = 4;
    static constexpr int maxPendingTotalSends = 16;
    static constexpr std::string_view groupSettingKey = "velmora.multicast.group";
    static constexpr std::string_view defaultGroup = "239.255.42.99";

    MulticastTransport();
    ~MulticastTransport();
    MulticastTransport(const MulticastTransport&) = delete;
    MulticastTransport& operator=(const MulticastTransport&) = delete;

    /// The configured group: the trimmed setting when it is a dotted IPv4 address, otherwise
    /// "239.255.42.99". Read at each sender start.
    static std::string group();

    /// Opens the send socket (TTL 1, loopback on) towards group:port. The failure's text when
    /// the group is not an IPv4 multicast address, the given interface cannot be used or no
    /// socket can be made; the sender then stays stopped.
    std::optional<std::string> startSender(std::uint16_t port,
                                           std::optional<std::string> groupAddress = std::nullopt,
                                           std::optional<std::string> ifaceIP = std::nullopt);
    /// Joins the configured group on the port and calls `onData` on the receive thread with each
    /// complete payload.
    void startReceiver(std::uint16_t port, std::optional<std::string> ifaceIP, DataHandler onData);
    /// Ends both roles. Waits at most 300 ms for the receive loop, and not at all from inside it.
    void stop();
    /// Queues one payload; never blocks; drops when not sending or when the queue is full
    /// (delta frames at 4 pending, everything else at 16).
    void send(ByteSpan payload);
    void send(Bytes payload);
    /// The same without a copy: the queued send keeps the buffer until it has been written.
    void send(SharedBytes payload);

    /// Waits until every send queued so far has been written (tests and benchmarks).
    void drainSendQueue();
    /// Test hook: a receiver drops each datagram for which this returns true, before reading it.
    void setReceiveDropFilterForTesting(std::function<bool(ByteSpan)> filter);

    // ---- Socket factories ----
    static std::uint32_t resolveLANInterfaceAddr(std::optional<std::string_view> explicitIP) {
        return InterfaceSelection::resolveLANInterfaceAddr(explicitIP);
    }
    static std::uint32_t selectBestLANInterfaceAddr(
        const std::vector<LANInterfaceCandidate>& candidates) {
        return InterfaceSelection::selectBestLANInterfaceAddr(candidates);
    }
    static std::optional<int> makeSender(std::optional<std::string_view> ifaceIP,
                                         std::uint8_t ttl = 1);
    static std::optional<int> makeReceiver(std::string_view groupAddress, std::uint16_t port,
                                           std::optional<std::string_view> ifaceIP);
    /// Applies the first size the system grants in full (SO_SNDBUF or SO_RCVBUF, with the
    /// …FORCE options where the process may pass the system's cap), else holds the capped
    /// largest. Returns the effective size read back, or none when every size was refused, and
    /// logs what was obtained. `mayForce` false leaves the …FORCE options unused (tests).
    static std::optional<int> configureSocketBuffer(int fd, int option,
                                                    std::initializer_list<int> preferredSizes,
                                                    bool mayForce = true);

    // ---- Format constants and payload helpers (usable without an instance, any thread) ----

    static constexpr std::string_view videoMagic = MulticastDatagram::videoMagic;
    static constexpr std::string_view chunkMagic = MulticastDatagram::chunkMagic;
    static constexpr std::string_view fecMagic = MulticastDatagram::fecMagic;
    static constexpr std::string_view probeMagic = MulticastProbeStats::magic;
    static constexpr std::size_t chunkHeaderSize = MulticastDatagram::chunkHeaderSize;
    static constexpr std::size_t fecHeaderSize = MulticastDatagram::fecHeaderSize;
    static constexpr std::size_t fecGroupSize = MulticastDatagram::fecGroupSize;
    static constexpr std::size_t maxChunkPayload = MulticastDatagram::maxChunkPayload;
    static constexpr std::size_t directSendLimit = MulticastDatagram::directSendLimit;
    static constexpr std::uint16_t videoPort = 7100;
    static constexpr std::uint16_t audioPort = 7200;
    static constexpr std::uint16_t probePort = 7000;

    static Bytes packH264Frame(ByteSpan accessUnit, bool key, std::optional<ByteSpan> sps,
                               std::optional<ByteSpan> pps) {
        return MediaPayload::packH264Frame(accessUnit, key, sps, pps);
    }
    static std::optional<UnpackedH264Frame> unpackH264Frame(ByteSpan data) {
        return MediaPayload::unpackH264Frame(data);
    }
    static Bytes packAudio(ByteSpan pcm, const AudioFormatInfo& format) {
        return MediaPayload::packAudio(pcm, format);
    }
    static std::optional<UnpackedAudio> unpackAudio(ByteSpan data) {
        return MediaPayload::unpackAudio(data);
    }
    static ParameterSets extractParameterSets(ByteSpan annexB) {
        return MediaPayload::extractParameterSets(annexB);
    }
    static ParameterSets extractParameterSetsFromAVCC(ByteSpan avcc) {
        return MediaPayload::extractParameterSetsFromAVCC(avcc);
    }
    static bool isParameterSetNAL(ByteSpan nal) { return MediaPayload::isParameterSetNAL(nal); }
    static Bytes packAirPlayAudio(const AirPlayAudioPacket& packet) { return packet.pack(); }
    static std::optional<AirPlayAudioPacket> unpackAirPlayAudio(ByteSpan data) {
        return AirPlayAudioPacket::unpack(data);
    }

  private:
    struct State;
    std::shared_ptr<State> state;
};

}  // namespace velmora
