#pragma once

#include <memory>

#include "session/SessionPorts.h"

namespace velmora {

class StressTestManager;
class TeacherViewModel;

/// @brief Joins the classroom session and the stress test: the session reports disconnects,
/// reconnects, faults and frame batches here (its StressRecorder), and the stress test sees the
/// session's broadcast and selection through here and starts or restarts the broadcast.
///
/// Made before the session (whose environment takes it as its stress recorder), attached once
/// the session exists, detached before the session goes. Main loop only.
class StressBinding final : public StressRecorder {
  public:
    explicit StressBinding(StressTestManager& manager);
    /// Unbinds the stress test if still attached.
    ~StressBinding() override;
    StressBinding(const StressBinding&) = delete;
    StressBinding& operator=(const StressBinding&) = delete;

    /// Binds the stress test to `session` (replacing an earlier one).
    void attach(TeacherViewModel& session);
    /// The stress test counts on, but no longer touches the session.
    void detach();

    void recordDisconnect(const std::string& peerName) override;
    void recordReconnect(const std::string& peerName) override;
    void recordFault(const std::string& message) override;
    void recordFrameBatch(std::int64_t frames, std::int64_t bytes) override;

  private:
    class SessionView;

    StressTestManager& manager;
    std::unique_ptr<SessionView> view;
};

}  // namespace velmora
