#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "platform/Bytes.h"
#include "platform/WallClock.h"

namespace velmora {

/// @brief The time of the probe's send loop: a monotonic now and a sleep until a moment of
/// it. The loop runs on its own thread, so this is not the main loop's clock; tests pass one
/// whose sleep moves virtual time at once.
class PacingClock {
  public:
    virtual ~PacingClock() = default;
    /// Monotonic seconds.
    virtual double now() = 0;
    /// Returns at `deadline` (or at once when it has passed).
    virtual void sleepUntil(double deadline) = 0;

    /// The steady clock and real sleeping.
    static PacingClock& system();
};

/// @brief One throughput-probe run: start rate, maximum rate and step in Mbit/s, stage
/// length in seconds, clamped so that every value is finite and in range.
struct ProbeParameters {
    double rate = 2;
    double maxRate = 16;
    double step = 2;
    double stageSeconds = 8;

    /// Non-finite values take the defaults; the others are clamped: rate 0.5…1000, maxRate
    /// rate…1000 (default the larger of rate and 16), step 0.5…500, stageSeconds 1…300.
    static ProbeParameters clamped(double rate, double maxRate, double step, double stageSeconds);
    /// "rate,maxRate,step,stageSeconds", each in its shortest decimal form.
    std::string payload() const;
    bool operator==(const ProbeParameters&) const = default;
};

/// The shortest decimal text that reads back as `value`, with ".0" on whole numbers (2.0,
/// 2.5, 0.1, 1000.0).
std::string shortestRealText(double value);

/// @brief The probe's send loop: stage by stage from the start rate up to the maximum, it
/// sends numbered "VLMP" datagrams of 1472 bytes paced at the stage's rate, and says each
/// rate step up. Returns the number of datagrams sent.
///
/// Pacing keeps a schedule: each datagram's slot is one interval (1472 bytes at the stage's
/// rate) after the previous slot, and the loop sleeps until the next slot. Sleeping a fixed
/// interval after each send would add every oversleep of the system (tens of microseconds
/// against 736 us at 16 Mbit/s) to the interval and run several percent slow. A loop that
/// falls more than `maxLag` behind its schedule (a stalled thread) restarts the schedule
/// instead of sending the missed datagrams in a burst.
class ProbeSendLoop {
  public:
    static constexpr std::size_t datagramSize = 1472;
    static constexpr double maxLag = 0.02;

    using Send = std::function<void(ByteSpan datagram)>;
    using StepUp = std::function<void(double rate)>;

    /// Seconds between datagrams at `mbps`.
    static double interval(double mbps);

    /// Runs until the rate passes the maximum or `stop` is requested (checked before every
    /// datagram). `stepUp` hears each new stage's rate while it is still within the maximum.
    /// Each datagram carries its send time from `wall`.
    static std::uint32_t run(const ProbeParameters& parameters, PacingClock& clock,
                             const WallClock& wall, std::stop_token stop, const Send& send,
                             const StepUp& stepUp);
};

}  // namespace velmora
