#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

/// @brief Runs a system tool directly (no shell: `argv[0]` is the program's path and every
/// argument reaches it verbatim) in the C locale with stdin and stderr on /dev/null, and
/// returns what it wrote to standard output once it has exited. None when it cannot be
/// started or has not finished within `timeout` (it is then killed). Output beyond
/// `maxBytes` is dropped.
std::optional<std::string> runToolOutput(const std::vector<std::string>& argv,
                                         std::chrono::milliseconds timeout,
                                         std::size_t maxBytes = 64 * 1024);

}  // namespace velmora
