#include "sound/PulseLoop.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <utility>

#include "platform/ThreadName.h"
#include "sound/PulseLoopImpl.h"

namespace velmora {

PulseLoop::Impl::Impl(std::string name) : label(std::move(name)) {
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) return;  // out of descriptors: a plain queue that looks for work often
    mainloop.reset(pa_mainloop_new());
    if (!mainloop) return;  // a plain queue; a source on it reports that it cannot record
    pa_mainloop_set_poll_func(mainloop.get(), &Impl::waitWithHold, this);
    pa_mainloop_api* api = pa_mainloop_get_api(mainloop.get());
    wakeEvent = pulse::IoEventHandle(
        api->io_new(api, wakeFd, PA_IO_EVENT_INPUT, &Impl::onWake, this), {api});
}

PulseLoop::Impl::~Impl() {
    wakeEvent.reset();  // before the main loop that made it
    mainloop.reset();
    if (wakeFd >= 0) ::close(wakeFd);
}

void PulseLoop::Impl::wake() const {
    if (wakeFd < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wakeFd, &one, sizeof one);
}

void PulseLoop::Impl::onWake(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void*) {
    std::uint64_t count = 0;
    [[maybe_unused]] const auto read = ::read(fd, &count, sizeof count);
}

// Runs every task posted and every timer due; false once the loop is stopping and idle.
bool PulseLoop::Impl::runDue() {
    for (;;) {
        std::shared_ptr<EventLoop::Task> task;
        {
            std::lock_guard queue(queueLock);
            task = work.take(Clock::now());
            if (!task) return !stopping;
        }
        (*task)();
    }
}

// Until the next timer is due, rounded up to whole milliseconds (the unit PulseAudio waits
// in); -1: no timer.
int PulseLoop::Impl::timeoutMillis() {
    std::lock_guard queue(queueLock);
    if (work.hasReady()) return 0;
    const auto due = work.nextDue();
    if (!due) return -1;
    const auto left = *due - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    const auto millis = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<std::int64_t>(millis, 60'000));
}

void PulseLoop::Impl::run() {
    std::unique_lock held(lock);
    while (runDue()) {
        if (!mainloop) {
            const int timeout = timeoutMillis();
            held.unlock();
            pollfd wakeOnly{wakeFd, POLLIN, 0};
            if (wakeFd < 0) {
                std::this_thread::sleep_for(
                    std::chrono::milliseconds(timeout < 0 ? 10 : std::min(timeout, 10)));
            } else if (::poll(&wakeOnly, 1, timeout) > 0) {
                onWake(nullptr, nullptr, wakeFd, PA_IO_EVENT_INPUT, nullptr);
            }
            held.lock();
            continue;
        }
        if (pa_mainloop_prepare(mainloop.get(), timeoutMillis()) < 0) break;
        if (pa_mainloop_poll(mainloop.get()) < 0) break;
        if (pa_mainloop_dispatch(mainloop.get()) < 0) break;
    }
    std::lock_guard queue(queueLock);
    work.clear();
}

void PulseLoop::Impl::stop() {
    {
        std::lock_guard queue(queueLock);
        stopping = true;
    }
    wake();
    if (!thread.joinable()) return;
    if (std::this_thread::get_id() == thread.get_id()) {
        thread.detach();  // destroyed from one of its own tasks: the thread ends on its own
    } else {
        thread.join();
    }
}

// The loop's wait, entered with `lock` held. With a hold planned it first sleeps until the
// hold is over (or a timer is due), watching only wakeFd; then it waits as PulseAudio asks.
int PulseLoop::Impl::waitWithHold(pollfd* fds, unsigned long count, int timeout, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    std::optional<Clock::time_point> hold = std::exchange(self->holdUntil, {});
    self->lock.unlock();
    int ready = 0;
    // Never sleep past what is there already: a hold is for pieces still to come.
    if (hold) {
        ready = ::poll(fds, count, 0);
        if (ready != 0) hold.reset();
    }
    if (hold) {
        const auto start = Clock::now();
        auto wait = std::chrono::duration_cast<std::chrono::microseconds>(*hold - start);
        if (timeout >= 0) {
            wait = std::min<std::chrono::microseconds>(wait, std::chrono::milliseconds(timeout));
        }
        if (wait.count() > 0) {
            pollfd wakeOnly{self->wakeFd, POLLIN, 0};
            const timespec limit{static_cast<time_t>(wait.count() / 1'000'000),
                                 static_cast<long>(wait.count() % 1'000'000) * 1000};
            ::ppoll(&wakeOnly, 1, &limit, nullptr);  // wakeFd stays readable for the wait below
        }
        if (timeout > 0) {
            const auto spent =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
            timeout = std::max(0, timeout - static_cast<int>(spent.count()));
        }
    }
    if (ready == 0) ready = ::poll(fds, count, timeout);
    const int error = errno;
    self->lock.lock();
    errno = error;
    return ready;
}

// -------------------------------------------------------------------------------------------

PulseLoop::PulseLoop(std::string label) : state(std::make_shared<Impl>(std::move(label))) {
    // Thread names are limited to 15 bytes; keep the label's tail, the distinctive part.
    const std::string& name = state->label;
    std::string shortName = name.size() > 15 ? name.substr(name.size() - 15) : name;
    // The thread starts once its id is known, so isCurrent() is right from its first task.
    std::unique_lock starting(state->lock);
    // The thread shares the state: destroyed from one of its own tasks, the loop lets the
    // thread finish the tasks posted and end, and the state goes with the thread.
    state->thread = std::thread([impl = state, shortName] {
        ThreadName::setCurrent(shortName);
        impl->run();
    });
    state->threadId.store(state->thread.get_id());
}

PulseLoop::~PulseLoop() {
    state->stop();
}

void PulseLoop::post(Task task) {
    {
        std::lock_guard queue(state->queueLock);
        state->work.post(std::move(task));
    }
    if (!isCurrent()) state->wake();
}

PulseLoop::TimerId PulseLoop::postAfter(Duration delay, Task task) {
    TimerId id;
    {
        std::lock_guard queue(state->queueLock);
        id = state->work.add(now() + delay, Duration::zero(), std::move(task));
    }
    if (!isCurrent()) state->wake();
    return id;
}

PulseLoop::TimerId PulseLoop::repeatEvery(Duration interval, Task task) {
    TimerId id;
    {
        std::lock_guard queue(state->queueLock);
        id = state->work.add(now() + interval, interval, std::move(task));
    }
    if (!isCurrent()) state->wake();
    return id;
}

void PulseLoop::cancel(TimerId id) {
    std::lock_guard queue(state->queueLock);
    state->work.cancel(id);
}

PulseLoop::TimePoint PulseLoop::now() const {
    return std::chrono::steady_clock::now();
}

bool PulseLoop::isCurrent() const {
    return std::this_thread::get_id() == state->threadId.load();
}

}  // namespace velmora
