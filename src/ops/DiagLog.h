#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace velmora {

/// @brief The console's diagnostic log: one line per notable event, appended to
/// Velmora-diag.log in $XDG_STATE_HOME/velmora/ (default ~/.local/state/velmora/), rotated
/// once to ".1" at 5 MiB. log() takes the time and queues the line; all file work happens on
/// the serial queue "velmora.diaglog.io", so callers never block and lines never interleave.
/// Several processes may share the file: lines are appended atomically and rotation happens
/// under a lock file ("Velmora-diag.log.lock") that every writer honours. A folder that cannot
/// be written is said once on standard error; its lines are dropped.
class DiagLog {
  public:
    static constexpr std::uint64_t rotationThreshold = 5'242'880;  // 0x500000, 5 MiB
    static constexpr const char* fileName = "Velmora-diag.log";

    /// Appends "[process] [2024-05-03T14:07:09.125+08:00] message". Callable from any thread.
    static void log(std::string message);

    static std::filesystem::path logPath();
    static std::filesystem::path rotatedLogPath();

    /// Points the log at another folder (tests); closes the open handle first.
    static void setDirectoryForTesting(std::filesystem::path directory);
    /// Rotates at `bytes` instead of rotationThreshold until reset with 0 (tests).
    static void setRotationThresholdForTesting(std::uint64_t bytes);
    /// Waits until every line logged before the call is written.
    static void flush();

    /// The line's time stamp: ISO 8601 local time with milliseconds and a colon in the offset.
    static std::string formatTimestamp(std::int64_t unixMillis);
};

}  // namespace velmora
