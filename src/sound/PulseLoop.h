#pragma once

#include <memory>
#include <string>

#include "platform/EventLoop.h"

namespace velmora {

/// @brief A named serial queue whose thread also runs a PulseAudio main loop, so sound read
/// from the server is handled on the thread that reads it: the system-sound source attached
/// to it hands each block to the capturer's work without waking a second thread.
///
/// Tasks run one at a time in posting order, timers when due, PulseAudio's events between
/// them. Destroying the loop runs the tasks already posted, drops pending timers and joins the
/// thread; whatever uses its PulseAudio loop must have let go of it by then (a task posted
/// before the destruction is the place). The loop may also be destroyed from one of its own
/// tasks: the thread then finishes the posted tasks on its own and exits.
class PulseLoop final : public EventLoop {
  public:
    explicit PulseLoop(std::string label);
    ~PulseLoop() override;
    PulseLoop(const PulseLoop&) = delete;
    PulseLoop& operator=(const PulseLoop&) = delete;

    void post(Task task) override;
    TimerId postAfter(Duration delay, Task task) override;
    TimerId repeatEvery(Duration interval, Task task) override;
    void cancel(TimerId id) override;
    TimePoint now() const override;
    bool isCurrent() const override;

    struct Impl;  // shared with PulseSystemSoundSource (sound/PulseLoopImpl.h)
    const std::shared_ptr<Impl>& impl() const { return state; }

  private:
    std::shared_ptr<Impl> state;
};

}  // namespace velmora
