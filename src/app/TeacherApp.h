#pragma once

#include "app/ConsoleArguments.h"

namespace velmora {

/// @brief The console with its window: the classroom session on the Qt event loop, the
/// dashboard, the tray menu and the guarded quit. One console per user: a second start brings
/// the running window forward and exits. Block SIGINT and SIGTERM in every thread first.
class TeacherApp {
  public:
    /// The process exit code.
    static int run(const ConsoleOptions& options, int argc, char** argv);
};

}  // namespace velmora
