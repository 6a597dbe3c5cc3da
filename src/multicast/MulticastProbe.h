#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/Bytes.h"
#include "platform/EventLoop.h"
#include "platform/WallClock.h"

namespace velmora {

/// @brief The throughput-probe datagram ("VLMP") and a receiver's statistics of a probe run.
///
/// Datagram: magic, seq (BE32), send time in Unix seconds as a 64-bit IEEE-754 real in the
/// sender's native little-endian order, stage (BE16, the stage's rate in Mbit/s rounded), then
/// zero bytes. The console only builds datagrams; the statistics serve the receiving side.
/// Thread-safe: `record` runs on a receive thread while another thread reads the window.
class MulticastProbeStats {
  public:
    static constexpr std::string_view magic = "VLMP";
    static constexpr std::size_t headerSize = 18;
    static constexpr std::size_t maxUDPPayload = 1472;
    static constexpr std::size_t defaultPayloadSize = maxUDPPayload - headerSize;  // 1454

    struct ProbePacket {
        std::uint32_t seq = 0;
        std::uint16_t stage = 0;
        bool operator==(const ProbePacket&) const = default;
    };

    struct WindowStats {
        double mbps = 0;
        double lossPercent = 0;
    };

    struct Totals {
        std::int64_t totalPackets = 0;
        std::int64_t totalBytes = 0;
        std::optional<std::uint32_t> lastSeq;
        std::uint32_t gaps = 0;
    };

    /// The window is measured on the loop's clock (virtual in tests; it must outlive the
    /// statistics), or on the monotonic clock without one.
    explicit MulticastProbeStats(const EventLoop* clock = nullptr);

    /// One probe datagram. The payload is capped so the datagram never exceeds 1472 bytes
    /// (larger datagrams would be fragmented and measure something else).
    /// The send time is read from `clock`.
    static Bytes makeProbePacket(std::uint32_t seq, std::uint16_t stage,
                                 std::size_t payloadSize = defaultPayloadSize,
                                 const WallClock& clock = WallClock::system());
    /// The stage field for a rate in Mbit/s: rounded half away from zero, limited to 0…65535.
    static std::uint16_t stageValue(double mbps);
    /// Nothing unless at least 18 bytes begin with "VLMP".
    static std::optional<ProbePacket> parseProbePacket(ByteSpan data);

    /// Counts one received datagram; what does not parse is ignored. A jump forward in `seq`
    /// adds the datagrams skipped to `gaps` (saturating).
    void record(ByteSpan packet);
    /// Zeroes everything and restarts the window now.
    void resetForProbe();
    /// Rate in the window (Mbit/s, over at least 1 ms) and the loss over the whole run; then
    /// restarts the window.
    WindowStats windowStats();
    Totals totals() const;

  private:
    double now() const;

    const EventLoop* const clock;
    mutable std::mutex lock;
    std::int64_t totalPackets = 0;         // guarded by lock
    std::int64_t totalBytes = 0;           // guarded by lock
    std::optional<std::uint32_t> lastSeq;  // guarded by lock
    std::uint32_t gaps = 0;                // guarded by lock
    double windowStart = 0;                // guarded by lock
    std::int64_t windowPackets = 0;        // guarded by lock
    std::int64_t windowBytes = 0;          // guarded by lock
};

}  // namespace velmora
