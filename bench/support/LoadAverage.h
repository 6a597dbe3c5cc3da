#pragma once

// The machine's load, printed beside figures that depend on a free core.

#include <cstdio>

namespace velmora::bench {

/// The 1- and 5-minute load averages, -1 where they cannot be read.
struct LoadAverages {
    double one = -1;
    double five = -1;
};

inline LoadAverages loadAverages() {
    LoadAverages load;
    if (FILE* file = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(file, "%lf %lf", &load.one, &load.five) != 2) load = {};
        std::fclose(file);
    }
    return load;
}

/// The 1-minute load average, or -1 where it cannot be read.
inline double loadAverage() {
    return loadAverages().one;
}

}  // namespace velmora::bench
