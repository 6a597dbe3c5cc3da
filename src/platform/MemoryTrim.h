#pragma once

#include <chrono>

#include "platform/EventLoop.h"

namespace velmora {

/// @brief Hands memory the allocator holds free back to the system. glibc keeps what its
/// per-thread arenas free in the middle of a heap, so after a transient peak (a screen resize
/// re-planning the capture, a stalled student's queue, a PulseAudio restart) the resident size
/// would stay at the high-water mark for the life of the process.
class MemoryTrim {
  public:
    static constexpr std::chrono::seconds defaultInterval{60};

    /// Returns the free memory now (nothing where the allocator has no such call).
    static void now();
    /// Does it on `loop` every `interval`, the first time one interval from now; the id
    /// cancels it.
    static EventLoop::TimerId every(EventLoop& loop,
                                    EventLoop::Duration interval = defaultInterval);
};

}  // namespace velmora
