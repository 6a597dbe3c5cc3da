#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "StudentStats.h"
#include "multicast/MulticastTransport.h"
#include "platform/Bytes.h"
#include "platform/EventLoop.h"

namespace velmora {

/// @brief The ports a student listens on for the multicast streams (tests pick free ones).
struct MulticastPorts {
    std::uint16_t video = MulticastTransport::videoPort;
    std::uint16_t sound = MulticastTransport::audioPort;
    std::uint16_t probe = MulticastTransport::probePort;
};

/// @brief The clamped parameters of one throughput-probe run, as the console runs it.
struct ProbePlan {
    double rate = 2;
    double maxRate = 16;
    double step = 2;
    double stageSeconds = 8;

    /// "rate,maxRate,step,stageSeconds"; none when it is not four numbers. Non-finite values take
    /// the defaults and the others are clamped, exactly as the console clamps them.
    static std::optional<ProbePlan> parse(std::string_view payload);
    /// How many stages the console runs: one per rate from `rate` up to `maxRate`.
    int stageCount() const;
};

/// @brief The student's side of the multicast broadcast and of the throughput probe.
///
/// Joining opens receivers on the video and sound ports of the configured group; each complete
/// payload (reassembled, one lost chunk per parity group repaired) goes to the media sink on a
/// receive thread. The probe counts "VLMP" datagrams on the probe port and reports once per
/// stage through the report sink, and a last time when it stops. Nothing is decoded.
///
/// join/leave/startProbe/stopProbe run on the main queue; `probeStatus` and `shutdown` on any
/// thread. Posted work and receive handlers hold this object weakly.
class StudentMulticast : public std::enable_shared_from_this<StudentMulticast> {
  public:
    using MediaSink = std::function<void(ByteSpan payload)>;
    using ReportSink = std::function<void(std::string text)>;

    StudentMulticast(std::optional<std::string> interfaceAddress, MulticastPorts ports,
                     EventLoop& mainQueue, MediaSink onPayload);
    ~StudentMulticast();
    StudentMulticast(const StudentMulticast&) = delete;
    StudentMulticast& operator=(const StudentMulticast&) = delete;

    /// Starts receiving the stream unless already receiving. True when it was not joined yet.
    bool joinStream();
    /// Stops receiving the stream. True when it was joined.
    bool leaveStream();
    bool isJoined() const;

    /// Starts a probe run, or restarts the count of the running one with the new plan. False
    /// (nothing changed) when the payload is malformed.
    bool startProbe(std::string_view payload, ReportSink onReport);
    /// Ends the run: a last report when `finalReport`, then the receiver stops.
    void stopProbe(bool finalReport);
    ProbeStatus probeStatus() const;

    /// Leaves the group and ends any probe without a report.
    void shutdown();

    /// Test hook: the stream receivers drop each datagram for which this returns true.
    void setDropFilterForTesting(std::function<bool(ByteSpan)> filter);

    /// One report line: packets so far, rate over the window, loss, the stage last seen.
    static std::string reportText(std::int64_t packets, double mbps, double lossPercent,
                                  std::optional<std::uint16_t> stage, bool final);

  private:
    void recordProbe(ByteSpan datagram);  // probe receive thread
    void probeTick();
    void sendReport(bool final);

    const std::optional<std::string> interfaceAddress;
    const MulticastPorts ports;
    EventLoop& mainQueue;
    const MediaSink onPayload;
    MulticastProbeStats probeStats;  // thread-safe; fed on the probe receive thread

    mutable std::mutex mutex;
    // Made when first needed (each transport keeps a send thread); guarded by mutex.
    std::shared_ptr<MulticastTransport> videoReceiver;
    std::shared_ptr<MulticastTransport> soundReceiver;
    std::shared_ptr<MulticastTransport> probeReceiver;
    std::function<bool(ByteSpan)> dropFilter;
    bool joined = false;
    // The probe run, guarded by mutex.
    bool probeRunning = false;
    std::uint64_t probeRuns = 0;
    ProbePlan plan;
    int probeTicks = 0;  // stage timer ticks of this run
    std::optional<EventLoop::TimerId> probeTimer;
    ReportSink onReport;
    std::optional<std::uint16_t> lastStage;
    std::uint64_t reportsSent = 0;
    std::optional<std::string> lastReport;
};

}  // namespace velmora
