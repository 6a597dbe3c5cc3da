#include "session/StressBinding.h"

#include "ops/StressTestManager.h"
#include "session/TeacherViewModel.h"

namespace velmora {

/// The stress test's view of the session.
class StressBinding::SessionView final : public StressSession {
  public:
    SessionView(TeacherViewModel& session, BroadcastHooks hooks)
        : session(session), hooks(std::move(hooks)) {}

    bool broadcastActive() const override { return session.broadcastActive(); }
    std::size_t selectedCount() const override { return session.selectedIDs().size(); }
    bool rosterEmpty() const override { return session.peers().empty(); }
    void selectAllStudents() override { session.selectAll(true); }
    void startBroadcast() override {
        if (hooks.startBroadcast) hooks.startBroadcast();
    }
    void restartBroadcast() override {
        if (hooks.restartBroadcast) hooks.restartBroadcast();
    }

  private:
    TeacherViewModel& session;
    const BroadcastHooks hooks;
};

StressBinding::StressBinding(StressTestManager& manager) : manager(manager) {}

StressBinding::~StressBinding() {
    detach();
}

void StressBinding::attach(TeacherViewModel& session, BroadcastHooks hooks) {
    auto fresh = std::make_unique<SessionView>(session, std::move(hooks));
    manager.bind(fresh.get());
    view = std::move(fresh);
}

void StressBinding::detach() {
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
