#pragma once

#include "ops/StressTestManager.h"
#include "session/StressBinding.h"

namespace velmora {

class TeacherViewModel;

/// @brief The console's one stress test joined to its classroom session: the manager, and the
/// binding through which the session reports disconnects, faults and frames to it and through
/// which it starts or restarts the session's broadcast. The window's page and the headless
/// console both drive it.
///
/// Made before the session (give recorder() to the session's environment), attached once the
/// session exists, detached before the session goes (the destructor detaches too). Main loop
/// only.
class ConsoleStressTest {
  public:
    /// The console's own: the log beside the diagnostic log, the process-wide keep-awake.
    static StressTestEnvironment environment(EventLoop& mainLoop);

    explicit ConsoleStressTest(EventLoop& mainLoop) : ConsoleStressTest(environment(mainLoop)) {}
    explicit ConsoleStressTest(StressTestEnvironment environment)
        : stress(std::move(environment)) {}
    ConsoleStressTest(const ConsoleStressTest&) = delete;
    ConsoleStressTest& operator=(const ConsoleStressTest&) = delete;

    StressRecorder& recorder() { return binding; }
    StressTestManager& manager() { return stress; }
    const StressTestManager& manager() const { return stress; }

    void attach(TeacherViewModel& session) { binding.attach(session); }
    void detach() { binding.detach(); }

  private:
    StressTestManager stress;
    StressBinding binding{stress};  // after the manager: unbinds it first
};

}  // namespace velmora
