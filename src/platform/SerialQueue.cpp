/*
 * Runs an EventLoop on its own thread. The object and the thread share a State holding the mutex,
 * condition variable, TimerSet and stop flag, so the thread can keep running after the object is
 * gone. Posts and timers lock the State, add work and notify; the thread takes due tasks one at a
 * time with the lock released. The destructor sets the stop flag, then joins the thread, or
 * detaches it when called from the queue's own thread.
 */
#include "platform/SerialQueue.h"

#include <cassert>
#include <condition_variable>
#include <future>
#include <mutex>

#include "platform/ThreadName.h"
#include "platform/TimerSet.h"

namespace velmora {

struct SerialQueue::State {
    std::mutex mutex;
    std::condition_variable wake;
    detail::TimerSet work;  // guarded by mutex
    bool stopping = false;  // guarded by mutex

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            // Due tasks are taken before stopping is checked, so work already ready still runs
            // after a stop is requested.
            if (auto task = work.take(std::chrono::steady_clock::now())) {
                lock.unlock();
                (*task)();
                task.reset();  // release captures (possibly the queue itself) outside the lock
                lock.lock();
                continue;
            }
            if (stopping) break;
            if (auto due = work.nextDue()) {
                wake.wait_until(lock, *due);
            } else {
                wake.wait(lock);
            }
        }
        // Timers not yet due when the queue stops are discarded here, on the queue's own thread.
        work.clear();
    }
};

SerialQueue::SerialQueue(std::string label)
    : name(std::move(label)), state(std::make_shared<State>()) {
    std::promise<std::thread::id> started;
    auto ready = started.get_future();
    // The lambda owns a copy of the shared state and of the label. started is captured by
    // reference, which holds because the constructor blocks on ready.get() until set_value has
    // been called.
    thread = std::thread([queueState = state, label = name, &started] {
        ThreadName::setCurrent(label);
        started.set_value(std::this_thread::get_id());
        queueState->run();
    });
    // Waiting here makes threadId valid before the constructor returns, so isCurrent() gives the
    // right answer from the first post.
    threadId = ready.get();
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(state->mutex);
        state->stopping = true;
    }
    state->wake.notify_all();
    if (thread.joinable()) {
        // A thread cannot join itself. When the last owner is dropped inside a task, the thread is
        // detached and finishes on the State it co-owns.
        if (isCurrent())
            thread.detach();
        else
            thread.join();
    }
}

void SerialQueue::post(Task task) {
    {
        std::lock_guard lock(state->mutex);
        state->work.post(std::move(task));
    }
    state->wake.notify_one();
}

EventLoop::TimerId SerialQueue::postAfter(Duration delay, Task task) {
    TimerId id;
    {
        std::lock_guard lock(state->mutex);
        id = state->work.add(now() + delay, Duration::zero(), std::move(task));
    }
    state->wake.notify_one();
    return id;
}

EventLoop::TimerId SerialQueue::repeatEvery(Duration interval, Task task) {
    assert(interval > Duration::zero());
    TimerId id;
    {
        std::lock_guard lock(state->mutex);
        id = state->work.add(now() + interval, interval, std::move(task));
    }
    state->wake.notify_one();
    return id;
}

void SerialQueue::cancel(TimerId id) {
    std::lock_guard lock(state->mutex);
    state->work.cancel(id);
}

void SerialQueue::drain() {
    assert(!isCurrent());
    std::promise<void> done;
    auto finished = done.get_future();
    // Tasks run in posting order, so this one runs after all earlier tasks. done can be captured
    // by reference because the caller waits on it before returning.
    post([&done] { done.set_value(); });
    finished.wait();
}

}  // namespace velmora
