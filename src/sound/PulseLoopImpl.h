#pragma once

// The inside of PulseLoop, for the PulseAudio code of this folder only.

#include <poll.h>
#include <pulse/mainloop.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/TimerSet.h"
#include "sound/PulseHandles.h"
#include "sound/PulseLoop.h"

namespace velmora {

struct PulseLoop::Impl {
    using Clock = std::chrono::steady_clock;

    explicit Impl(std::string label);
    ~Impl();

    /// Makes a wait end now: new work, a hold cut short, the end. Any thread.
    void wake() const;
    /// The thread: tasks and timers, then PulseAudio's events, until stopped.
    void run();
    void stop();

    const std::string label;
    int wakeFd = -1;                 // eventfd, one of the descriptors every wait watches
    pulse::MainloopHandle mainloop;  // null if it could not be made: a plain queue then
    pulse::IoEventHandle wakeEvent;  // freed before the main loop it belongs to

    // PulseAudio objects on this loop are touched only with `lock` held. The thread holds it
    // while it runs tasks and dispatches events and lets go of it while it waits, as a
    // threaded PulseAudio main loop does; recursive, since tasks on the thread take it too.
    std::recursive_mutex lock;
    /// Guarded by `lock`: the next wait first sleeps until then, watching only wakeFd, so
    /// PulseAudio's pieces that come meanwhile are read together afterwards.
    std::optional<Clock::time_point> holdUntil;

    std::mutex queueLock;
    detail::TimerSet work;  // guarded by queueLock
    bool stopping = false;  // guarded by queueLock

    std::thread thread;
    std::atomic<std::thread::id> threadId{};

  private:
    static int waitWithHold(pollfd* fds, unsigned long count, int timeout, void* self);
    static void onWake(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void*);
    bool runDue();
    int timeoutMillis();
};

}  // namespace velmora
