#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/EventLoop.h"
#include "platform/TimerSet.h"

namespace velmora {

/// @brief The production main loop: runs on the thread that calls run(), until quit().
/// Tasks and timers may be posted from any thread; they run one at a time on the running
/// thread, in posting order, timers when due. The headless console's session lives here.
class MainLoop final : public EventLoop {
  public:
    MainLoop() = default;
    MainLoop(const MainLoop&) = delete;
    MainLoop& operator=(const MainLoop&) = delete;

    void post(Task task) override;
    TimerId postAfter(Duration delay, Task task) override;
    TimerId repeatEvery(Duration interval, Task task) override;
    void cancel(TimerId id) override;
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    bool isCurrent() const override;

    /// Runs tasks until quit() is called (from a task or another thread). The tasks posted
    /// before the quit still run; timers not yet due are kept for a later run().
    void run();
    /// Makes run() return once the tasks already posted have run. Any thread.
    void quit();
    /// How many tasks and timers have run (benchmarks: wake-ups of an idle loop).
    std::uint64_t turns() const;

  private:
    mutable std::mutex mutex;
    std::condition_variable wake;
    detail::TimerSet work;   // guarded by mutex
    bool quitting = false;   // guarded by mutex
    std::uint64_t ran = 0;   // guarded by mutex
    std::thread::id runner;  // guarded by mutex; set while run() runs
};

}  // namespace velmora
