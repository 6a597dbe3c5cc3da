/*
 * Keeps posted tasks in a FIFO and timers in a map ordered by due time, then insertion order. A
 * second map from id to key lets cancel find a timer without a scan, and take re-arms repeating
 * timers.
 */
#include "platform/TimerSet.h"

namespace velmora::detail {

TimerSet::TimerId TimerSet::add(TimePoint due, Duration interval, Task task) {
    TimerId id = nextId++;
    // nextOrder breaks ties, so two timers due at the same instant run in the order they were
    // added.
    Key key{due, nextOrder++};
    timers.emplace(key, Timer{id, interval, std::make_shared<Task>(std::move(task))});
    keys.emplace(id, key);
    return id;
}

void TimerSet::cancel(TimerId id) {
    auto it = keys.find(id);
    // Unknown or finished ids are ignored, so cancelling twice does nothing.
    if (it == keys.end()) return;
    timers.erase(it->second);
    keys.erase(it);
}

std::optional<TimerSet::TimePoint> TimerSet::nextDue() const {
    if (timers.empty()) return std::nullopt;
    return timers.begin()->first.due;
}

std::shared_ptr<TimerSet::Task> TimerSet::take(TimePoint now) {
    if (!ready.empty()) {
        // Posted tasks are always taken before timers, even timers that are already overdue.
        auto task = std::make_shared<Task>(std::move(ready.front()));
        ready.pop_front();
        return task;
    }
    if (timers.empty() || timers.begin()->first.due > now) return nullptr;
    auto node = timers.extract(timers.begin());
    Timer timer = std::move(node.mapped());
    if (timer.interval > Duration::zero()) {
        // The next due time counts from the scheduled time, not from now, so ticks don't drift.
        // Due at 10 s every 5 s and taken at 12 s, the next is 15 s; taken at 21 s instead, 15 s
        // is past, so the next is 26 s.
        Key next{node.key().due + timer.interval, nextOrder++};
        // A timer that fell far behind does not run a burst of catch-up ticks.
        if (next.due < now) next.due = now + timer.interval;
        keys[timer.id] = next;
        timers.emplace(next, Timer{timer.id, timer.interval, timer.task});
    } else {
        keys.erase(timer.id);
    }
    // The task is shared with the re-armed entry, so it stays alive if it cancels itself while
    // running.
    return timer.task;
}

void TimerSet::clear() {
    ready.clear();
    timers.clear();
    keys.clear();
}

}  // namespace velmora::detail
