#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ops/StressTestModel.h"

namespace velmora {

/// @brief The console's command line: what it asks for, and the arguments normalised for the
/// readers of the process arguments (ClassroomAuth takes "--classroom-pin" and its value as
/// two arguments; "--classroom-pin=PIN" is rewritten so).
struct ConsoleOptions {
    struct Target {
        std::string host;  // IPv6 without brackets
        std::uint16_t port = 0;
        bool operator==(const Target&) const = default;
    };

    bool help = false;
    bool version = false;
    bool headless = false;
    bool autoChime = false;
    bool autoBroadcast = false;
    bool updateCheck = true;     // the background check for a newer release at start
    bool installUpdate = false;  // headless: install a newer release found at start, restart
    std::optional<std::string> classroomPIN;  // the last one given
    /// --classroom-pin-fd: the descriptor the PIN is read from at start (takePIN).
    std::optional<int> classroomPINDescriptor;
    std::vector<Target> connect;
    std::optional<StressTestTarget> stressTest;         // run a stress test from the start
    std::optional<std::filesystem::path> stressReport;  // where its report is written
    /// argv[0] and every accepted argument as given, except the PIN: that comes once, last, in
    /// its two-argument form (also when it was read from a descriptor).
    std::vector<std::string> normalized;
};

struct ConsoleArgumentsResult {
    std::optional<ConsoleOptions> options;
    std::string error;  // why the arguments were refused
};

class ConsoleArguments {
  public:
    static constexpr int usageExitCode = 2;
    /// "--classroom-pin-fd N": the PIN is read from descriptor N, never seen in a command line.
    static constexpr std::string_view pinDescriptorArgument = "--classroom-pin-fd";
    static constexpr std::size_t maxPINLength = 1024;

    /// Reads the arguments (the first is the program name).
    static ConsoleArgumentsResult parse(const std::vector<std::string>& arguments);
    static std::string usage();
    /// With --classroom-pin-fd: reads the PIN from that descriptor up to the end of its input
    /// or its first line, closes the descriptor and takes the PIN as if it had been given with
    /// --classroom-pin. Returns why it could not, empty on success or without the flag.
    static std::string takePIN(ConsoleOptions& options);
    /// "host:port", "[v6]:port" or a bare host (the default port); none when malformed.
    static std::optional<ConsoleOptions::Target> parseTarget(std::string_view text);
    /// Overwrites every PIN on the command line with '*' so other local users cannot read it in
    /// /proc/PID/cmdline: the value after "--classroom-pin" and the part after
    /// "--classroom-pin=", each time they occur.
    static void blankPINs(int argc, char** argv);
};

}  // namespace velmora
