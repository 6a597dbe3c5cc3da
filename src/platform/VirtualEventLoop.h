#pragma once

#include <mutex>
#include <thread>

#include "platform/EventLoop.h"
#include "platform/TimerSet.h"

namespace velmora {

/// @brief An EventLoop in virtual time for tests. Nothing runs until the test calls
/// runUntilIdle() or advance(); time moves only through advance(). Tasks may be posted from
/// any thread; they run on the thread that advances the loop.
class VirtualEventLoop final : public EventLoop {
public:
    VirtualEventLoop();

    void post(Task task) override;
    TimerId postAfter(Duration delay, Task task) override;
    TimerId repeatEvery(Duration interval, Task task) override;
    void cancel(TimerId id) override;
    TimePoint now() const override;
    bool isCurrent() const override;

    /// Runs posted tasks and timers due now until none is left. Returns how many ran.
    std::size_t runUntilIdle();
    /// Moves virtual time forward by `by`, running every timer in due order at its own time.
    std::size_t advance(Duration by);
    /// Time elapsed since the loop was made.
    Duration elapsed() const;

private:
    std::size_t runDue();

    mutable std::mutex mutex;
    detail::TimerSet work;   // guarded by mutex
    TimePoint current;       // guarded by mutex
    const TimePoint origin;
    std::thread::id runner;  // set while a task runs
};

}  // namespace velmora
