#include "app/QtEventLoop.h"

#include <QCoreApplication>
#include <QObject>
#include <QTimer>
#include <cassert>

namespace velmora {

/// The Qt side: a context object for queued calls and one precise single-shot timer that is
/// armed for the earliest due task.
struct QtEventLoop::Pump {
    QObject context;
    QTimer timer;
};

QtEventLoop::QtEventLoop() : guiThread(std::this_thread::get_id()), pump(std::make_unique<Pump>()) {
    pump->timer.setSingleShot(true);
    pump->timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&pump->timer, &QTimer::timeout, &pump->context, [this] { drain(); });
}

QtEventLoop::~QtEventLoop() {
    std::lock_guard lock(mutex);
    work.clear();
}

void QtEventLoop::wakePump() {
    if (wakeQueued) return;
    wakeQueued = true;
    QMetaObject::invokeMethod(
        &pump->context, [this] { drain(); }, Qt::QueuedConnection);
}

void QtEventLoop::post(Task task) {
    std::lock_guard lock(mutex);
    work.post(std::move(task));
    wakePump();
}

EventLoop::TimerId QtEventLoop::postAfter(Duration delay, Task task) {
    std::lock_guard lock(mutex);
    const TimerId id = work.add(now() + delay, Duration::zero(), std::move(task));
    wakePump();  // the drain re-arms the Qt timer for the new earliest time
    return id;
}

EventLoop::TimerId QtEventLoop::repeatEvery(Duration interval, Task task) {
    assert(interval > Duration::zero());
    std::lock_guard lock(mutex);
    const TimerId id = work.add(now() + interval, interval, std::move(task));
    wakePump();
    return id;
}

void QtEventLoop::cancel(TimerId id) {
    std::lock_guard lock(mutex);
    work.cancel(id);
}

bool QtEventLoop::isCurrent() const {
    return std::this_thread::get_id() == guiThread;
}

std::uint64_t QtEventLoop::turns() const {
    std::lock_guard lock(mutex);
    return ran;
}

void QtEventLoop::drain() {
    assert(isCurrent());
    std::unique_lock lock(mutex);
    wakeQueued = false;
    // Bounded, so a flood of posted work still lets Qt paint and take input in between.
    for (int budget = 256; budget > 0; --budget) {
        auto task = work.take(now());
        if (!task) break;
        ++ran;
        lock.unlock();
        (*task)();
        task.reset();  // captures are released outside the lock
        lock.lock();
    }
    if (work.hasReady()) {
        wakePump();
        return;
    }
    const auto due = work.nextDue();
    lock.unlock();
    if (!due) {
        pump->timer.stop();
        return;
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*due - now());
    pump->timer.start(std::max<std::chrono::milliseconds>(wait, std::chrono::milliseconds(0)));
}

}  // namespace velmora
