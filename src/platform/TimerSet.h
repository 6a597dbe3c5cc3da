#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>

#include "platform/EventLoop.h"

namespace velmora::detail {

/// The queue of posted tasks and timers shared by SerialQueue and VirtualEventLoop. Not
/// thread-safe: its owner locks around it.
class TimerSet {
public:
    using Task = EventLoop::Task;
    using TimePoint = EventLoop::TimePoint;
    using Duration = EventLoop::Duration;
    using TimerId = EventLoop::TimerId;

    void post(Task task) { ready.push_back(std::move(task)); }
    TimerId add(TimePoint due, Duration interval, Task task);
    void cancel(TimerId id);

    bool hasReady() const { return !ready.empty(); }
    std::optional<TimePoint> nextDue() const;
    /// Takes the oldest posted task, else the earliest timer due at or before `now`
    /// (re-arming a repeating one before it runs, so it may cancel itself).
    std::shared_ptr<Task> take(TimePoint now);
    void clear();

private:
    struct Key {
        TimePoint due;
        std::uint64_t order;
        bool operator<(const Key& o) const { return due != o.due ? due < o.due : order < o.order; }
    };
    struct Timer {
        TimerId id;
        Duration interval;  // zero for one-shots
        std::shared_ptr<Task> task;
    };

    std::deque<Task> ready;
    std::map<Key, Timer> timers;
    std::unordered_map<TimerId, Key> keys;
    std::uint64_t nextOrder = 0;
    TimerId nextId = 1;
};

}  // namespace velmora::detail
