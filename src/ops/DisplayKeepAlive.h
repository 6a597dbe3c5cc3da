#pragma once

#include <memory>

#include "ops/KeepAwakeBackend.h"
#include "platform/EventLoop.h"

namespace velmora {

/// @brief Keeps the teacher's display and system awake while a broadcast runs. Holders are
/// counted: the first engage() takes the inhibition, the last release() gives it back, and an
/// unbalanced release() leaves the count at 0.
///
/// engage() and release() are callable from any thread and never block on the desktop: they
/// update the count under the lock and let the worker queue ("velmora.keepawake" for the
/// shared instance) bring the held inhibition in line with it. A failure to take or give back
/// the inhibition is one line in the diagnostic log; the next engage() tries again.
class DisplayKeepAlive {
  public:
    static constexpr const char* reason = "Velmora 正在接收教師屏幕廣播";

    /// The process-wide instance on the desktop's facilities, created on first use.
    static DisplayKeepAlive& shared();

    /// An instance on `backend`, doing its backend calls on `worker` (which must outlive it).
    DisplayKeepAlive(std::unique_ptr<KeepAwakeBackend> backend, EventLoop& worker);
    /// Gives back a held inhibition (on the calling thread) unless queued work still runs.
    ~DisplayKeepAlive();
    DisplayKeepAlive(const DisplayKeepAlive&) = delete;
    DisplayKeepAlive& operator=(const DisplayKeepAlive&) = delete;

    void engage();
    void release();

    /// The number of holders (refCount).
    int holders() const;
    /// True while an inhibition is held (token present).
    bool isHeld() const;

  private:
    struct Core;
    std::shared_ptr<Core> core;
};

}  // namespace velmora
