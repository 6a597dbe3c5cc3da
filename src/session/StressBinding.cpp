/*
 * Forwards the session's stress reports to the stress test manager and gives that manager a narrow
 * view of the session. attach wraps the session in a SessionView and binds the manager to it.
 * detach unbinds the manager before destroying the view, so the manager is not left pointing at a
 * freed view. The destructor detaches.
 */
#include "session/StressBinding.h"

#include "ops/StressTestManager.h"
#include "session/TeacherViewModel.h"

namespace velmora {

/// The stress test's view of the session.
class StressBinding::SessionView final : public StressSession {
  public:
    explicit SessionView(TeacherViewModel& session) : session(session) {}

    bool broadcastActive() const override { return session.broadcastActive(); }
    // Counts every selected roster entry, online or not.
    std::size_t selectedCount() const override { return session.selectedIDs().size(); }
    bool rosterEmpty() const override { return session.peers().empty(); }
    void selectAllStudents() override { session.selectAll(true); }
    void startBroadcast() override { session.startBroadcast(); }
    void restartBroadcast() override { session.restartBroadcast(); }

  private:
    TeacherViewModel& session;
};

StressBinding::StressBinding(StressTestManager& manager) : manager(manager) {}

StressBinding::~StressBinding() {
    detach();
}

void StressBinding::attach(TeacherViewModel& session) {
    auto fresh = std::make_unique<SessionView>(session);
    // The manager is rebound to the new view before `view` is replaced, so an earlier view is
    // destroyed only after the manager has stopped pointing at it.
    manager.bind(fresh.get());
    view = std::move(fresh);
}

void StressBinding::detach() {
    // Without a view nothing is bound, so a detach before destruction makes the destructor's call
    // do nothing.
    if (!view) return;
    manager.bind(nullptr);
    view.reset();
}

void StressBinding::recordDisconnect(const std::string& peerName) {
    manager.recordDisconnect(peerName);
}

void StressBinding::recordReconnect(const std::string& peerName) {
    manager.recordReconnect(peerName);
}

void StressBinding::recordFault(const std::string& message) {
    manager.recordFault(message);
}

void StressBinding::recordFrameBatch(std::int64_t frames, std::int64_t bytes) {
    manager.recordFrameBatch(frames, bytes);
}

}  // namespace velmora
