#pragma once

// The machine's load, printed beside figures that depend on a free core.

#include <cstdio>

namespace velmora::bench {

/// The 1-minute load average, or -1 where it cannot be read.
inline double loadAverage() {
    double load = -1;
    if (FILE* file = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(file, "%lf", &load) != 1) load = -1;
        std::fclose(file);
    }
    return load;
}

}  // namespace velmora::bench
