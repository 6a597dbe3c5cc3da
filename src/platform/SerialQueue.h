#pragma once

#include <memory>
#include <string>
#include <thread>

#include "platform/EventLoop.h"

namespace velmora {

/// @brief A named serial queue on a dedicated thread ("velmora.diaglog.io", ...). Tasks run
/// one at a time in posting order; timers run when due. Destroying the queue runs the tasks
/// already posted, drops pending timers and joins the thread. The queue may also be destroyed
/// from one of its own tasks (its last owner released there): the thread then finishes the
/// posted tasks on its own and exits.
class SerialQueue final : public EventLoop {
  public:
    explicit SerialQueue(std::string label);
    ~SerialQueue() override;
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void post(Task task) override;
    TimerId postAfter(Duration delay, Task task) override;
    TimerId repeatEvery(Duration interval, Task task) override;
    void cancel(TimerId id) override;
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    bool isCurrent() const override { return std::this_thread::get_id() == threadId; }

    /// Blocks until every task posted before the call has run. Never call it from the queue.
    void drain();

    const std::string& label() const { return name; }

  private:
    struct State;

    const std::string name;
    std::shared_ptr<State> state;  // shared with the thread, which may outlive this object
    std::thread thread;
    std::thread::id threadId;
};

}  // namespace velmora
