// Cost of one control message on each side of a connection with a classroom PIN set:
// building, tagging and encoding it, and decoding and verifying it. The decoding case is the
// worst one: the tag matches only the last of the three candidate windows.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "ops/DiagLog.h"
#include "platform/Clock.h"
#include "platform/ProcessArgs.h"
#include "platform/Settings.h"
#include "protocol/ClassroomAuth.h"
#include "protocol/CommandMessage.h"

using namespace velmora;

namespace {

constexpr double unixNow = 1'700'000'015.0;
constexpr double targetDecodeNanos = 10'000.0;

double threadCPUNanos() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Median over several rounds of the mean CPU time per call, in nanoseconds. CPU time rather
// than wall time, so other work on a shared machine does not count against the message.
double nanosPerCall(int calls, const std::function<void()>& body) {
    for (int i = 0; i < calls / 10; ++i) body();  // warm up
    std::vector<double> rounds;
    for (int round = 0; round < 7; ++round) {
        const double start = threadCPUNanos();
        for (int i = 0; i < calls; ++i) body();
        rounds.push_back((threadCPUNanos() - start) / calls);
    }
    std::sort(rounds.begin(), rounds.end());
    return rounds[rounds.size() / 2];
}

// A received message whose tag was made for the window after its own, so verification tries
// W - 1 and W before it finds W + 1.
Bytes lastWindowMessage(CommandType type, const std::optional<std::string>& payload) {
    const double stamp = Clock::referenceFromUnix(unixNow);
    const auto tag = ClassroomAuth::computeAuthTag(type, "5E0C1D2A-teacher", payload,
                                                   stamp + ClassroomAuth::windowSeconds, "4812");
    return *CommandMessage::withFields(type, "5E0C1D2A-teacher", "TeacherApp", payload, stamp, tag)
                .encoded();
}

}  // namespace

int main() {
    const auto logFolder = std::filesystem::temp_directory_path() / "velmora-protocol-bench";
    DiagLog::setDirectoryForTesting(logFolder);
    auto store = std::make_shared<MemorySettingsStore>();
    store->set("velmora.classroom.pin", std::string("4812"));
    Settings::setShared(store);
    ProcessArgs::set({"protocol_bench"});
    const FixedWallClock clock(unixNow);

    const RelayTelemetryPayload telemetry("5E0C1D2A-relay", 1, true, 12, 180'000, 420'000, 900, 37,
                                          12, 3, 1'700'000'015'250u);
    const std::string telemetryJSON = *telemetry.toJSON();
    std::size_t sink = 0;

    const double buildCommand = nanosPerCall(20'000, [&] {
        const CommandMessage message(CommandType::setBrightness, "", "", "0.75");
        sink += message.encoded()->size();
    });
    const double buildRelay = nanosPerCall(20'000, [&] {
        sink += CommandMessage::relayTelemetry(telemetry, "5E0C1D2A-relay", "Relay 1")
                    .encoded()
                    ->size();
    });

    const Bytes command = lastWindowMessage(CommandType::setBrightness, "0.75");
    const Bytes relay = lastWindowMessage(CommandType::relayTelemetry, telemetryJSON);
    if (!CommandMessage::decode(command, clock) || !CommandMessage::decode(relay, clock)) {
        std::fprintf(stderr, "benchmark messages do not verify\n");
        return 1;
    }
    const double decodeCommand = nanosPerCall(
        20'000, [&] { sink += CommandMessage::decode(command, clock)->senderName.size(); });
    const double decodeRelay = nanosPerCall(
        20'000, [&] { sink += CommandMessage::decode(relay, clock)->payload->size(); });
    const double decodeRelayPayload = nanosPerCall(20'000, [&] {
        const auto message = CommandMessage::decode(relay, clock);
        sink += CommandMessage::decodeJSONPayload<RelayTelemetryPayload>(message->payload)
                    ->downstreamCount;
    });

    std::printf("control message cost with a classroom PIN (CPU time, median of 7 rounds)\n");
    std::printf("  build+tag+encode        setBrightness  (%3zu bytes)  %6.0f ns/message\n",
                command.size(), buildCommand);
    std::printf("  build+tag+encode        relayTelemetry (%3zu bytes)  %6.0f ns/message\n",
                relay.size(), buildRelay);
    std::printf("  decode+verify, 3rd window  setBrightness            %6.0f ns/message\n",
                decodeCommand);
    std::printf("  decode+verify, 3rd window  relayTelemetry           %6.0f ns/message\n",
                decodeRelay);
    std::printf("  ... and read the telemetry payload                  %6.0f ns/message\n",
                decodeRelayPayload);
    const double worst = std::max(decodeCommand, decodeRelay);
    std::printf("  target decode+verify <= %.0f ns: %s (worst %.0f ns, ratio %.2f of target)\n",
                targetDecodeNanos, worst <= targetDecodeNanos ? "met" : "NOT MET", worst,
                worst / targetDecodeNanos);
    std::filesystem::remove_all(logFolder);
    return sink == 0 ? 1 : 0;
}
