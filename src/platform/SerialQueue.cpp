#include "platform/SerialQueue.h"

#include <pthread.h>

#include <cassert>
#include <future>

namespace velmora {

SerialQueue::SerialQueue(std::string label) : name(std::move(label)) {
    std::promise<void> started;
    auto ready = started.get_future();
    thread = std::thread([this, &started] {
        threadId = std::this_thread::get_id();
        // Thread names are limited to 15 bytes; keep the label's tail, the distinctive part.
        std::string shortName = name.size() > 15 ? name.substr(name.size() - 15) : name;
        pthread_setname_np(pthread_self(), shortName.c_str());
        started.set_value();
        run();
    });
    ready.wait();
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    if (thread.joinable()) {
        if (isCurrent()) thread.detach();
        else thread.join();
    }
}

void SerialQueue::post(Task task) {
    {
        std::lock_guard lock(mutex);
        work.post(std::move(task));
    }
    wake.notify_one();
}

EventLoop::TimerId SerialQueue::postAfter(Duration delay, Task task) {
    TimerId id;
    {
        std::lock_guard lock(mutex);
        id = work.add(now() + delay, Duration::zero(), std::move(task));
    }
    wake.notify_one();
    return id;
}

EventLoop::TimerId SerialQueue::repeatEvery(Duration interval, Task task) {
    assert(interval > Duration::zero());
    TimerId id;
    {
        std::lock_guard lock(mutex);
        id = work.add(now() + interval, interval, std::move(task));
    }
    wake.notify_one();
    return id;
}

void SerialQueue::cancel(TimerId id) {
    std::lock_guard lock(mutex);
    work.cancel(id);
}

void SerialQueue::drain() {
    assert(!isCurrent());
    std::promise<void> done;
    auto finished = done.get_future();
    post([&done] { done.set_value(); });
    finished.wait();
}

void SerialQueue::run() {
    std::unique_lock lock(mutex);
    for (;;) {
        if (auto task = work.take(now())) {
            lock.unlock();
            (*task)();
            task.reset();  // release captures outside the lock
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
    work.clear();
}

}  // namespace velmora
