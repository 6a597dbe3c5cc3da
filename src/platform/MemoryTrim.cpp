/*
 * Calls glibc's malloc_trim with zero padding, either directly or from a repeating timer on the
 * given loop; without glibc it does nothing.
 */
#include "platform/MemoryTrim.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace velmora {

void MemoryTrim::now() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

EventLoop::TimerId MemoryTrim::every(EventLoop& loop, EventLoop::Duration interval) {
    return loop.repeatEvery(interval, [] { now(); });
}

}  // namespace velmora
