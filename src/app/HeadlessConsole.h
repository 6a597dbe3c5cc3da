#pragma once

#include "app/ConsoleArguments.h"

namespace velmora {

/// @brief The classroom session without a window: discovers students (and connects to those
/// given with --connect), greets, pings and reconnects, and prints each activity-log line to
/// standard output and the diagnostic log. Runs on the calling thread until SIGINT or SIGTERM,
/// then closes every connection. Block both signals in every thread before calling it.
class HeadlessConsole {
  public:
    /// The process exit code (0 after a signal).
    static int run(const ConsoleOptions& options);
};

}  // namespace velmora
