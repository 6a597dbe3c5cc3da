/*
 * Implements the probe's steady pacing clock, parameter clamping, the decimal text sent to
 * students, and the paced send loop. clamped sanitizes the operator's numbers and payload()
 * renders them. run then walks the stages, spacing datagrams by interval() on the PacingClock's
 * schedule.
 */
#include "session/ProbeSendLoop.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <thread>

#include "multicast/MulticastProbe.h"

namespace velmora {

namespace {

class SteadyPacingClock final : public PacingClock {
  public:
    double now() override {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    void sleepUntil(double deadline) override {
        // The deadline uses the same seconds-since-epoch scale that now() returns, so it converts
        // straight back to a steady_clock time point.
        const auto at = std::chrono::steady_clock::time_point(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(deadline)));
        std::this_thread::sleep_until(at);
    }
};

double clampedOr(double value, double fallback, double low, double high) {
    // NaN and infinities take the fallback, and finite values are clamped. For example, a rate of
    // 0 becomes 0.5.
    return std::isfinite(value) ? std::clamp(value, low, high) : fallback;
}

}  // namespace

PacingClock& PacingClock::system() {
    static SteadyPacingClock clock;
    return clock;
}

ProbeParameters ProbeParameters::clamped(double rate, double maxRate, double step,
                                         double stageSeconds) {
    ProbeParameters p;
    p.rate = clampedOr(rate, 2, 0.5, 1000);
    // The lower bound is the already clamped rate, so maxRate is never below rate. With rate 20
    // and a NaN maxRate, the result is 20.
    p.maxRate = clampedOr(maxRate, std::max(p.rate, 16.0), p.rate, 1000);
    p.stageSeconds = clampedOr(stageSeconds, 8, 1, 300);
    p.step = clampedOr(step, 2, 0.5, 500);
    return p;
}

std::string ProbeParameters::payload() const {
    return shortestRealText(rate) + "," + shortestRealText(maxRate) + "," + shortestRealText(step) +
           "," + shortestRealText(stageSeconds);
}

std::string shortestRealText(double value) {
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, result.ptr);
    // to_chars writes "2" for 2.0, so ".0" is added when no point or exponent appears. inf and nan
    // are left as written.
    if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

double ProbeSendLoop::interval(double mbps) {
    // Rate in bytes per second is mbps·10⁶/8. At 16 Mbit/s that is 1472 / 2,000,000 = 0.000736 s.
    // The max keeps the divisor at least 1.
    return static_cast<double>(datagramSize) / std::max(mbps * 1'000'000.0 / 8.0, 1.0);
}

std::uint32_t ProbeSendLoop::run(const ProbeParameters& parameters, PacingClock& clock,
                                 const WallClock& wall, std::stop_token stop, const Send& send,
                                 const StepUp& stepUp) {
    static_assert(MulticastProbeStats::headerSize + MulticastProbeStats::defaultPayloadSize ==
                  datagramSize);
    double stageStart = clock.now();
    double nextSlot = stageStart;
    std::uint32_t sent = 0;
    double current = parameters.rate;
    // Example with rate 2, max 16, step 2: the stages run at 2, 4, …, 16. The rate then becomes 18
    // and the loop ends.
    while (current <= parameters.maxRate && !stop.stop_requested()) {
        if (clock.now() - stageStart < parameters.stageSeconds) {
            const Bytes datagram =
                MulticastProbeStats::makeProbePacket(sent, MulticastProbeStats::stageValue(current),
                                                     MulticastProbeStats::defaultPayloadSize, wall);
            send(datagram);
            ++sent;
            nextSlot += interval(current);
            const double now = clock.now();
            // A schedule more than maxLag behind restarts from now rather than catching up.
            if (now - nextSlot > maxLag) nextSlot = now;
            clock.sleepUntil(nextSlot);
        } else {
            current += parameters.step;
            stageStart = clock.now();
            nextSlot = stageStart;
            // stepUp is not called for the rate that overshoots the maximum, such as 18 in the
            // example above.
            if (current <= parameters.maxRate && stepUp) stepUp(current);
        }
    }
    return sent;
}

}  // namespace velmora
