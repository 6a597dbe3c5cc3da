/*
 * Every public call takes the mutex, changes the shared TimerSet or flags, and notifies the
 * condition variable after releasing the lock. run() is the only consumer: it takes due tasks one
 * at a time and sleeps until the next due time or the next notification.
 */
#include "platform/MainLoop.h"

#include <cassert>

namespace velmora {

void MainLoop::post(Task task) {
    {
        std::lock_guard lock(mutex);
        work.post(std::move(task));
    }
    wake.notify_one();
}

EventLoop::TimerId MainLoop::postAfter(Duration delay, Task task) {
    TimerId id;
    {
        std::lock_guard lock(mutex);
        id = work.add(now() + delay, Duration::zero(), std::move(task));
    }
    wake.notify_one();
    return id;
}

EventLoop::TimerId MainLoop::repeatEvery(Duration interval, Task task) {
    assert(interval > Duration::zero());
    TimerId id;
    {
        std::lock_guard lock(mutex);
        id = work.add(now() + interval, interval, std::move(task));
    }
    wake.notify_one();
    return id;
}

void MainLoop::cancel(TimerId id) {
    std::lock_guard lock(mutex);
    work.cancel(id);
}

bool MainLoop::isCurrent() const {
    std::lock_guard lock(mutex);
    return runner == std::this_thread::get_id();
}

void MainLoop::run() {
    std::unique_lock lock(mutex);
    runner = std::this_thread::get_id();
    quitting = false;
    for (;;) {
        // Quit takes effect only once nothing is ready, so tasks posted before quit() still run,
        // while timers not yet due stay in work.
        if (quitting && !work.hasReady()) break;
        if (auto task = work.take(now())) {
            ++ran;
            // The lock is dropped while the task runs, so the task can post, cancel or quit
            // without deadlocking on the mutex.
            lock.unlock();
            (*task)();
            task.reset();  // captures are released outside the lock
            lock.lock();
            continue;
        }
        if (quitting) break;
        if (auto due = work.nextDue()) {
            // A post or quit notifies wake, so newly added work cuts this wait short.
            wake.wait_until(lock, *due);
        } else {
            wake.wait(lock);
        }
    }
    // Cleared so that isCurrent() returns false once run() has returned.
    runner = {};
}

void MainLoop::quit() {
    {
        std::lock_guard lock(mutex);
        quitting = true;
    }
    wake.notify_all();
}

std::uint64_t MainLoop::turns() const {
    std::lock_guard lock(mutex);
    return ran;
}

}  // namespace velmora
