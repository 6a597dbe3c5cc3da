#pragma once

// CPU time of the calling thread, for figures that must leave other threads' work out.

#include <ctime>

namespace velmora::bench {

/// Seconds of CPU the calling thread has used.
inline double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace velmora::bench
