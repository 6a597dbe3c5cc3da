#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace velmora {

/// @brief The seam for every queue and timer: a serial executor with one-shot and repeating
/// timers on the monotonic clock. SerialQueue runs it on a named thread; VirtualEventLoop
/// runs it in virtual time so tests of back-offs, ticks and pacing never sleep.
class EventLoop {
public:
    using Task = std::function<void()>;
    using TimePoint = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::nanoseconds;
    using TimerId = std::uint64_t;

    virtual ~EventLoop() = default;

    /// Runs the task on this loop, after the tasks posted before it.
    virtual void post(Task task) = 0;
    /// Runs the task once, no earlier than `delay` from now. The id cancels it.
    virtual TimerId postAfter(Duration delay, Task task) = 0;
    /// Runs the task every `interval`, the first time one interval from now.
    virtual TimerId repeatEvery(Duration interval, Task task) = 0;
    /// Cancels a timer; unknown or finished ids are ignored. Safe from inside the timer.
    virtual void cancel(TimerId id) = 0;
    /// The loop's notion of now (monotonic, or virtual).
    virtual TimePoint now() const = 0;
    /// True when called from a task this loop is running.
    virtual bool isCurrent() const = 0;
};

}  // namespace velmora
