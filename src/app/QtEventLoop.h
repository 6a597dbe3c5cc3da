#pragma once

#include <memory>
#include <mutex>
#include <thread>

#include "platform/EventLoop.h"
#include "platform/TimerSet.h"

namespace velmora {

/// @brief The session's main loop on the Qt event loop of the window's thread. Tasks and
/// timers may be posted from any thread; they run one at a time on the GUI thread, posted
/// tasks in order, timers when due, between Qt's own events. An idle loop arms one Qt timer
/// for the next due task and otherwise does not wake.
class QtEventLoop final : public EventLoop {
  public:
    /// Create on the GUI thread after the QApplication.
    QtEventLoop();
    ~QtEventLoop() override;
    QtEventLoop(const QtEventLoop&) = delete;
    QtEventLoop& operator=(const QtEventLoop&) = delete;

    void post(Task task) override;
    TimerId postAfter(Duration delay, Task task) override;
    TimerId repeatEvery(Duration interval, Task task) override;
    void cancel(TimerId id) override;
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    bool isCurrent() const override;

    /// Tasks and timers run so far (measurements of an idle console).
    std::uint64_t turns() const;

  private:
    struct Pump;
    void wakePump();  // called with mutex held
    void drain();     // GUI thread

    mutable std::mutex mutex;
    detail::TimerSet work;    // guarded by mutex
    bool wakeQueued = false;  // guarded by mutex: one queued drain at a time
    std::uint64_t ran = 0;    // guarded by mutex
    std::thread::id guiThread;
    std::unique_ptr<Pump> pump;  // GUI thread
};

}  // namespace velmora
