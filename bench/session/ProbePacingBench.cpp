// The throughput probe's pacing on this machine: the send loop at 2, 16, 64 and 200 Mbit/s
// for 2 s a stage, each datagram only counted (no socket), against the baseline of sleeping a
// fixed interval after every datagram. Prints the rate reached and its error per stage.
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "session/ProbeSendLoop.h"

using namespace velmora;

namespace {

struct Stage {
    double mbps;
    double scheduled;  // Mbit/s reached by the send loop
    double baseline;   // Mbit/s reached by sleeping one interval after each datagram
};

double seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

double scheduledRate(double mbps, double stageSeconds) {
    std::uint64_t sent = 0;
    const auto start = std::chrono::steady_clock::now();
    ProbeSendLoop::run(ProbeParameters::clamped(mbps, mbps, 1, stageSeconds), PacingClock::system(),
                       WallClock::system(), std::stop_token{}, [&](ByteSpan) { ++sent; }, {});
    return static_cast<double>(sent) * ProbeSendLoop::datagramSize * 8 /
           seconds(std::chrono::steady_clock::now() - start) / 1e6;
}

double fixedSleepRate(double mbps, double stageSeconds) {
    const auto interval = std::chrono::duration<double>(ProbeSendLoop::interval(mbps));
    std::uint64_t sent = 0;
    const auto start = std::chrono::steady_clock::now();
    while (seconds(std::chrono::steady_clock::now() - start) < stageSeconds) {
        ++sent;
        std::this_thread::sleep_for(interval);
    }
    return static_cast<double>(sent) * ProbeSendLoop::datagramSize * 8 /
           seconds(std::chrono::steady_clock::now() - start) / 1e6;
}

}  // namespace

int main() {
    constexpr double stageSeconds = 2;
    std::vector<Stage> stages;
    for (double mbps : {2.0, 16.0, 64.0, 200.0})
        stages.push_back(
            {mbps, scheduledRate(mbps, stageSeconds), fixedSleepRate(mbps, stageSeconds)});
    std::printf("probe pacing, %.0f s per stage (datagrams counted, no socket)\n", stageSeconds);
    std::printf(
        "  stage Mbit/s   send loop Mbit/s (error)   fixed-sleep baseline Mbit/s (error)\n");
    bool met = true;
    for (const Stage& s : stages) {
        const double error = (s.scheduled / s.mbps - 1) * 100;
        std::printf("  %12.0f   %16.3f (%+6.2f %%)   %27.3f (%+6.2f %%)\n", s.mbps, s.scheduled,
                    error, s.baseline, (s.baseline / s.mbps - 1) * 100);
        met = met && (error < 5 && error > -5);
    }
    std::printf("  target: every stage within 5 %% of its rate: %s\n", met ? "met" : "NOT met");
    return 0;
}
