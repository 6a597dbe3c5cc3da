#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Bytes.h"
#include "protocol/CommandMessage.h"

namespace velmora {

/// @brief A bounded latency histogram in microseconds: exact below 32 µs, then 32 buckets per
/// power of two (about 3 % resolution), whatever the run length.
class LatencyHistogram {
  public:
    void record(std::uint64_t micros);
    void merge(const LatencyHistogram& other);

    std::uint64_t count() const { return total; }
    std::uint64_t max() const { return largest; }
    /// The value below which `fraction` (0…1) of the samples lie (bucket middle); 0 when empty.
    std::uint64_t percentile(double fraction) const;

  private:
    static constexpr int subBucketBits = 5;
    static constexpr int subBuckets = 1 << subBucketBits;
    static constexpr std::size_t bucketCount = subBuckets + (64 - subBucketBits) * subBuckets;

    static std::size_t indexOf(std::uint64_t micros);
    static std::uint64_t middleOf(std::size_t index);

    std::array<std::uint64_t, bucketCount> counts{};
    std::uint64_t total = 0;
    std::uint64_t largest = 0;
};

/// @brief Counters of one kind of received media.
struct MediaCounters {
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
    std::uint64_t keyframes = 0;
    /// Packets missing from the sender's sequence (a dropped delta frame counts one).
    std::uint64_t sequenceGaps = 0;
    /// Monotonic microseconds of the first and the latest packet.
    std::uint64_t firstAtUs = 0;
    std::uint64_t lastAtUs = 0;
    /// Send-to-receive time from the packets' monotonic stamps; only meaningful when sender
    /// and receiver share a machine. Differences outside 0…10 s are counted apart.
    LatencyHistogram latencyUs;
    std::uint64_t latencyOutOfRange = 0;
};

/// @brief One control message as the student received it (payloads of secrets withheld).
struct ReceivedCommand {
    CommandType type;
    std::string senderID;
    std::string senderName;
    std::optional<std::string> payload;
    double receivedAt = 0;  // seconds since 2001-01-01
};

/// @brief Where a media packet arrived from.
enum class MediaPath { webSocket, multicast };

/// @brief What came over the multicast group. Its frames and sound packets are counted in the
/// same media counters as those of the connections; these say how many took this path.
struct MulticastCounters {
    bool joined = false;
    std::uint64_t joins = 0;
    std::uint64_t tierPackets = 0;    // "VLT2"
    std::uint64_t soundPackets = 0;   // "VLS2"
    std::uint64_t otherPayloads = 0;  // anything else: ignored
    /// Frames the sender numbered that never came out whole (more losses in a parity group
    /// than one parity datagram repairs).
    std::uint64_t lostFrames = 0;
};

/// @brief The throughput probe as the student runs it.
struct ProbeStatus {
    bool running = false;
    std::uint64_t runs = 0;
    double rate = 0;
    double maxRate = 0;
    double step = 0;
    double stageSeconds = 0;
    std::int64_t packets = 0;
    std::int64_t bytes = 0;
    std::uint32_t gaps = 0;
    std::optional<std::uint16_t> stage;  // of the latest datagram
    std::uint64_t reportsSent = 0;
    std::optional<std::string> lastReport;
};

/// @brief What one video road decoded ("vlt2.primary", "vlt2.secondary", "vlfr",
/// "multicast.primary", "multicast.secondary").
struct VideoDecodeCounters {
    std::uint64_t decoded = 0;
    std::uint64_t errors = 0;   // refused by the decoder, or decoded with concealed errors
    std::uint64_t skipped = 0;  // deltas not decodable: no key frame since the start or a loss
    std::uint64_t dropped = 0;  // dropped before decoding: the worker fell behind
    int width = 0;              // of the latest decoded picture
    int height = 0;
};

/// @brief What the student's decoders made of the media it received.
struct DecodeStatus {
    bool enabled = false;
    std::uint64_t framesDecoded = 0;
    std::uint64_t decodeErrors = 0;
    std::uint64_t framesSkipped = 0;
    /// Frames dropped before decoding because a decoding worker fell behind.
    std::uint64_t queueDrops = 0;
    /// requestKeyframe messages sent (at most one per 1.5 s).
    std::uint64_t keyframeRequests = 0;
    std::map<std::string, VideoDecodeCounters> roads;
    std::uint64_t soundDecoded = 0;  // PCM blocks checked and AAC units decoded
    std::uint64_t soundDecodeErrors = 0;
    std::uint64_t soundSamples = 0;  // decoded sample frames (per channel)
};

/// @brief The relay role: its assignment, its links to the students it serves and what it
/// forwarded (the figures of its relayTelemetry reports).
struct RelayStatus {
    bool enabled = false;
    std::optional<std::int64_t> slot;
    int tier = 0;  // StreamTier: 0 primary, 1 secondary, as relayDegrade last set it
    std::optional<std::string> degradeReason;
    std::uint64_t assignments = 0;
    std::uint64_t degrades = 0;
    std::size_t targets = 0;     // assigned
    std::size_t downstream = 0;  // connected and ready
    std::uint64_t forwardedVideoFrames = 0;
    std::uint64_t forwardedAudioPackets = 0;
    std::uint64_t controlMessagesForwarded = 0;
    std::uint64_t droppedVideoFrames = 0;
    std::uint64_t congestedEvents = 0;
    std::uint64_t keyframeRequestsForwarded = 0;
    std::uint64_t telemetrySent = 0;
};

/// @brief A snapshot of everything the student counted.
struct StudentStatus {
    std::uint16_t port = 0;
    std::string role;
    std::string id;
    std::string name;
    bool tls = false;

    std::uint64_t connectionsAccepted = 0;
    std::uint64_t connectionsReady = 0;
    std::uint64_t connectionsOpen = 0;
    std::uint64_t connectionsLost = 0;
    std::uint64_t handshakeFailures = 0;

    std::uint64_t commandsTotal = 0;
    std::map<std::string, std::uint64_t> commandsByType;
    std::map<std::string, double> lastCommandAt;  // by type, seconds since 2001-01-01
    /// The latest commands other than pings, oldest first: type and payload (never a password).
    std::vector<std::pair<std::string, std::optional<std::string>>> received;
    /// The lock state a real student would be in: set by "lock", cleared by "unlock".
    bool locked = false;

    bool streaming = false;
    std::optional<std::string> streamMode;  // "multicast" or "unicast"

    MediaCounters tierPackets;  // "VLT2"
    MediaCounters wireFrames;   // "VLFR"
    MediaCounters sound;        // "VLS2"
    std::uint64_t soundMuteFlushes = 0;

    MulticastCounters multicast;
    ProbeStatus probe;    // filled by the peer, not by StudentStats
    DecodeStatus decode;  // likewise
    RelayStatus relay;    // likewise

    /// One line of compact JSON.
    std::string toJSON() const;
};

/// @brief The student's counters, fed from the command queue and the delivery strands.
/// Thread-safe.
class StudentStats {
  public:
    static constexpr std::size_t recentCommandLimit = 512;
    /// Commands listed in the status.
    static constexpr std::size_t statusCommandLimit = 64;

    void recordCommand(const CommandMessage& message);
    /// A start also restarts the sequence tracking: the console numbers a new stream from 0.
    void recordStreaming(bool streaming, std::optional<std::string> mode);
    void recordTierPacket(ByteSpan packet, MediaPath path = MediaPath::webSocket);
    void recordWireFrame(ByteSpan frame);
    void recordSoundCast(ByteSpan packet, MediaPath path = MediaPath::webSocket);
    /// A multicast payload that is neither a tier packet nor a sound packet.
    void recordMulticastOther();
    void recordMulticastJoined(bool joined);

    void connectionAccepted();
    void connectionReady();
    void connectionEnded(bool wasReady);
    /// Console connections ready and not lost.
    std::uint64_t openConnections() const;

    /// Fills the counters of `status` (the caller fills the identity).
    void fill(StudentStatus& status) const;
    std::vector<ReceivedCommand> recentCommands() const;

  private:
    static void recordLatency(MediaCounters& counters, std::uint64_t sentUs, std::uint64_t nowUs);
    static void recordArrival(MediaCounters& counters, std::size_t size, std::uint64_t nowUs);
    static std::uint64_t gapBetween(std::optional<std::uint32_t>& last, std::uint32_t seq);

    mutable std::mutex mutex;
    StudentStatus counters;  // guarded by mutex (identity fields unused)
    std::deque<ReceivedCommand> recent;
    std::array<std::optional<std::uint32_t>, 2> lastTierSeq;  // per stream tier
    std::optional<std::uint16_t> lastSoundStream;
    std::optional<std::uint32_t> lastSoundSeq;
};

}  // namespace velmora
