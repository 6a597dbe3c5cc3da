/*
 * Drives a TimerSet with a virtual clock under one mutex. Tasks run with the mutex released, so
 * they can post, schedule or cancel on the same loop, and advance steps the clock from one due
 * timer to the next up to its target.
 */
#include "platform/VirtualEventLoop.h"

#include <cassert>

namespace velmora {

VirtualEventLoop::VirtualEventLoop()
    : current(TimePoint{} + std::chrono::hours(1)), origin(current) {}

void VirtualEventLoop::post(Task task) {
    std::lock_guard lock(mutex);
    work.post(std::move(task));
}

EventLoop::TimerId VirtualEventLoop::postAfter(Duration delay, Task task) {
    std::lock_guard lock(mutex);
    // A zero interval marks a one-shot timer in TimerSet.
    return work.add(current + delay, Duration::zero(), std::move(task));
}

EventLoop::TimerId VirtualEventLoop::repeatEvery(Duration interval, Task task) {
    assert(interval > Duration::zero());
    std::lock_guard lock(mutex);
    // The first tick comes one interval from now, not at once.
    return work.add(current + interval, interval, std::move(task));
}

void VirtualEventLoop::cancel(TimerId id) {
    std::lock_guard lock(mutex);
    work.cancel(id);
}

EventLoop::TimePoint VirtualEventLoop::now() const {
    std::lock_guard lock(mutex);
    return current;
}

bool VirtualEventLoop::isCurrent() const {
    std::lock_guard lock(mutex);
    return runner == std::this_thread::get_id();
}

EventLoop::Duration VirtualEventLoop::elapsed() const { return now() - origin; }

std::size_t VirtualEventLoop::runDue() {
    std::size_t count = 0;
    for (;;) {
        std::shared_ptr<Task> task;
        {
            std::lock_guard lock(mutex);
            task = work.take(current);
            if (!task) break;
            // runner is set only while a task runs, so isCurrent is true only for code inside a
            // task on this thread.
            runner = std::this_thread::get_id();
        }
        (*task)();
        ++count;
        std::lock_guard lock(mutex);
        runner = {};
    }
    return count;
}

std::size_t VirtualEventLoop::runUntilIdle() { return runDue(); }

std::size_t VirtualEventLoop::advance(Duration by) {
    TimePoint target;
    {
        std::lock_guard lock(mutex);
        target = current + by;
    }
    // Work already due at the old time runs before the clock moves.
    std::size_t count = runDue();
    for (;;) {
        {
            std::lock_guard lock(mutex);
            auto due = work.nextDue();
            if (!due || *due > target) {
                // With nothing due by the target, time lands exactly on the target.
                current = target;
                break;
            }
            // Time jumps to each due timer in turn, so a task sees now() equal to its own due
            // time; the clock never moves backward for a timer that is already overdue.
            if (*due > current) current = *due;
        }
        count += runDue();
    }
    return count + runDue();
}

}  // namespace velmora
