#pragma once

// Shared by UpdateChecker.cpp and UpdateInstaller.cpp; not part of the updater's interface.

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/IdSource.h"
#include "platform/SerialQueue.h"

namespace velmora::updater {

/// The updater's worker queues. At exit `stopping` is raised before the queues are joined,
/// so a transfer in flight aborts at its next progress report instead of holding up exit.
struct Workers {
    ~Workers() { stopping = true; }
    std::atomic<bool> stopping{false};
    SerialQueue check{"velmora.update.check"};
    SerialQueue download{"velmora.update.download"};
};
Workers& workers();

/// Runs the task on the main loop, or at once on this thread when none is set.
void postToMain(std::function<void()> task);

/// The headers of a request to the release repository's REST API (Accept, and the token).
std::vector<std::string> apiHeaders(const std::string& url);

std::string lowercased(std::string_view text);
/// The path of a URL: after the authority, before any query or fragment.
std::string_view urlPath(std::string_view url);
using velmora::makeUUID;

}  // namespace velmora::updater
